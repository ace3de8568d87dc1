// The font compiled into the library, so text never depends on the fonts installed.
#pragma once

#include <cstddef>

struct EmbeddedBytes {
    const unsigned char* data;
    size_t size;
};

/// DejaVu Sans, embedded at build time.
EmbeddedBytes EmbeddedFont();
