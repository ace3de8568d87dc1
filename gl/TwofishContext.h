// Deciphering the stored shader sources.
//
// A stored source is its GLSL text with every whole 16-byte block enciphered with
// Twofish (128-bit key, each block on its own), the final partial block left as
// plain text, then a zero byte. This keeps the shaders from being read straight out
// of the binary; it is obfuscation, not protection (the keys are in the binary too).
#pragma once

#include <nettle/twofish.h>

#include <cstddef>
#include <cstdint>

#include "platform/Export.h"

class KVR_API TwofishContext {
public:
    /// Builds the key schedule from 16 key bytes (no terminator is read).
    void SetKey(const char* key);
    /// Writes the deciphered, zero-terminated text of `length` bytes to `out`, which
    /// holds at least length + 1 bytes.
    void DecipherSource(char* out, const char* stored, size_t length) const;
    /// Deciphers one block in place.
    void DecryptBlock(unsigned char block[16]) const;

private:
    twofish_ctx schedule_{};
};

/// A stored source as the build step lays it out: `length` text bytes (whole blocks
/// enciphered) followed by a zero byte.
struct ZQGLStoredSource {
    const unsigned char* data;
    size_t length;
};

/// A deciphered source that lives only as long as this object and is wiped when it
/// goes, so plain shader text does not linger in freed memory.
class KVR_API ZQGLDecipheredSource {
public:
    ZQGLDecipheredSource(const TwofishContext& cipher, const ZQGLStoredSource& stored);
    ~ZQGLDecipheredSource();
    ZQGLDecipheredSource(const ZQGLDecipheredSource&) = delete;
    ZQGLDecipheredSource& operator=(const ZQGLDecipheredSource&) = delete;

    /// The text; null when the buffer could not be allocated.
    const char* Text() const { return text_; }

private:
    char* text_ = nullptr;
    size_t size_ = 0;
};
