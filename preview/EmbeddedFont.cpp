/*
 * Embeds the font file named by KVR_EMBEDDED_FONT in read-only data at build time and hands out
 * its bytes as a pointer and length.
 */
#include "preview/EmbeddedFont.h"

#ifndef KVR_EMBEDDED_FONT
#error "KVR_EMBEDDED_FONT names the font file to embed (set by the build)"
#endif

// The assembler copies the font file's bytes into read-only data at build time.
__asm__(".section .rodata.kvr_embedded_font,\"a\",@progbits\n"
        ".balign 16\n"
        ".hidden kvr_embedded_font_begin\n"
        ".globl kvr_embedded_font_begin\n"
        "kvr_embedded_font_begin:\n"
        ".incbin \"" KVR_EMBEDDED_FONT "\"\n"
        ".hidden kvr_embedded_font_end\n"
        ".globl kvr_embedded_font_end\n"
        "kvr_embedded_font_end:\n"
        ".previous\n");

// Both labels are hidden symbols placed around the embedded bytes, so they stay internal to the
// library.
extern "C" const unsigned char kvr_embedded_font_begin[];
extern "C" const unsigned char kvr_embedded_font_end[];

EmbeddedBytes EmbeddedFont()
{
    // The length is the distance between the two labels.
    return {kvr_embedded_font_begin, static_cast<size_t>(kvr_embedded_font_end - kvr_embedded_font_begin)};
}
