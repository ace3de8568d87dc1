/*
 * Deciphers stored shader sources with a Twofish key schedule that SetKey must build first.
 * DecipherSource copies the stored bytes and their zero byte, then deciphers the whole 16-byte
 * blocks in place. ZQGLDecipheredSource holds that text in a heap buffer and wipes it before
 * freeing.
 */
#include "gl/TwofishContext.h"

#include <cstdlib>
#include <cstring>
#include <string.h>

void TwofishContext::SetKey(const char* key)
{
    twofish128_set_key(&schedule_, reinterpret_cast<const uint8_t*>(key));
}

void TwofishContext::DecipherSource(char* out, const char* stored, size_t length) const
{
    std::memcpy(out, stored, length + 1);
    // Rounds down to whole blocks: a length of 37 gives 32, so the last 5 bytes stay as stored.
    const size_t whole = length / TWOFISH_BLOCK_SIZE * TWOFISH_BLOCK_SIZE;
    if (whole > 0)
        twofish_decrypt(&schedule_, whole, reinterpret_cast<uint8_t*>(out), reinterpret_cast<const uint8_t*>(out));
}

void TwofishContext::DecryptBlock(unsigned char block[16]) const
{
    twofish_decrypt(&schedule_, TWOFISH_BLOCK_SIZE, block, block);
}

ZQGLDecipheredSource::ZQGLDecipheredSource(const TwofishContext& cipher, const ZQGLStoredSource& stored)
{
    text_ = static_cast<char*>(std::malloc(stored.length + 1));
    if (!text_)
        return;
    size_ = stored.length + 1;
    cipher.DecipherSource(text_, reinterpret_cast<const char*>(stored.data), stored.length);
}

ZQGLDecipheredSource::~ZQGLDecipheredSource()
{
    if (text_) {
        explicit_bzero(text_, size_);
        std::free(text_);
    }
}
