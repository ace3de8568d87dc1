/*
 * Checks TwofishContext against published 128-bit-key vectors and against nettle, then checks the
 * stored sources the build emits. The stored form enciphers whole 16-byte blocks independently,
 * leaves the short tail plain, and ends in a zero byte. ShaderFile rebuilds the expected text from
 * the source tree, expanding include lines, so it can be compared with what Decipher returns.
 */
#include "gl/TwofishContext.h"

#include <nettle/twofish.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestShaders.h"
#include "gl/ZQGLShaderKeys.h"

namespace KVR_UNITY_ID {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// A test program's text as the build stores it: each line `#include "NAME"` holds the
/// text of gl/shaders/common/NAME instead (an empty text when a part is missing).
std::string ShaderFile(const char* name)
{
    std::string text = ReadFile(std::filesystem::path(KVR_TEST_GL_SHADERS) / name);
    const std::string directive = "#include \"";
    std::string out;
    size_t at = 0;
    // Splits into lines that keep their newline; a last line without one runs to the end of the
    // text.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        // The closing quote is searched for after the directive, so the opening quote is never
        // taken for it. A line is expanded only when it starts with the directive and the quote is
        // followed directly by a newline; any other line is copied verbatim.
        const size_t close = line.find('"', directive.size());
        if (line.rfind(directive, 0) == 0 && close != std::string::npos && line.substr(close) == "\"\n") {
            const std::string part = ReadFile(std::filesystem::path(KVR_SOURCE_ROOT) / "gl/shaders/common" /
                                              line.substr(directive.size(), close - directive.size()));
            // A missing or empty part empties the whole result, which the callers reject with
            // ASSERT_FALSE(text.empty()).
            if (part.empty()) return {};
            out += part;
        } else {
            out += line;
        }
        at = end;
    }
    return out;
}

std::vector<unsigned char> Hex(const char* hex)
{
    std::vector<unsigned char> out;
    // Two digits per byte; an odd trailing digit is dropped, and std::stoi throws on a pair that
    // is not hex.
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

std::string Decipher(const ZQGLStoredSource& stored)
{
    TwofishContext cipher;
    cipher.SetKey(kZQGLKeyTest);
    // One byte beyond the length, prefilled with 'x', so the check below shows DecipherSource
    // wrote the terminating zero.
    std::vector<char> out(stored.length + 1, 'x');
    cipher.DecipherSource(out.data(), reinterpret_cast<const char*>(stored.data), stored.length);
    EXPECT_EQ(out[stored.length], '\0');
    // Built from the pointer, so the text ends at the first zero byte.
    return std::string(out.data());
}

// The designers' published vectors for a 128-bit key: key 0 and plaintext 0 give the
// first ciphertext; that ciphertext as the next plaintext gives the second.
TEST(Twofish, DecryptsThePublishedVectors)
{
    const char zeroKey[16] = {};
    TwofishContext cipher;
    cipher.SetKey(zeroKey);
    std::vector<unsigned char> c1 = Hex("9F589F5CF6122C32B6BFEC2F2AE8C35A");
    std::vector<unsigned char> c2 = Hex("D491DB16E7B1C39E86CB086B789F5419");

    std::vector<unsigned char> block = c1;
    // Decrypts in place: the first ciphertext must give the zero block, the second must give the
    // first.
    cipher.DecryptBlock(block.data());
    EXPECT_EQ(block, std::vector<unsigned char>(16, 0));

    block = c2;
    cipher.DecryptBlock(block.data());
    EXPECT_EQ(block, c1);
}

TEST(Twofish, StoredFormEnciphersOnlyWholeBlocks)
{
    // 15 bytes: stored as plain text; 16 and 17: one enciphered block, then the rest plain.
    EXPECT_EQ(kStored_cipher15_txt_Length, 15u);
    // Sixteen bytes compared, so the zero byte after the fifteen plain letters is checked too.
    EXPECT_EQ(0, std::memcmp(kStored_cipher15_txt.data, "abcdefghijklmno", 16));  // with its zero byte
    // The first block must differ from the plain text, and byte 16 must be the terminator.
    EXPECT_NE(0, std::memcmp(kStored_cipher16_txt.data, "abcdefghijklmnop", 16));
    EXPECT_EQ(kStored_cipher16_txt.data[16], 0);
    EXPECT_EQ(kStored_cipher17_txt.data[16], 'q');
    EXPECT_EQ(kStored_cipher17_txt.data[17], 0);
    // The same plain block enciphers alike wherever it sits (no chaining).
    EXPECT_EQ(0, std::memcmp(kStored_cipher16_txt.data, kStored_cipher17_txt.data, 16));
}

TEST(Twofish, StoredSourcesDecipherToTheirTextTwiceAlike)
{
    struct Case {
        const ZQGLStoredSource* stored;
        const char* file;
    };
    const Case cases[] = {
        {&kStored_cipher15_txt, "cipher15.txt"},
        {&kStored_cipher16_txt, "cipher16.txt"},
        {&kStored_cipher17_txt, "cipher17.txt"},
        {&kStored_cipher47k, "cipher47k.glsl"},
        {&kStored_TEST_GEO_frag, "TEST_GEO.frag.glsl"},  // with the light model in place of its include
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string text = ShaderFile(c.file);
        ASSERT_FALSE(text.empty());
        // The stored length counts the expanded text without its terminator.
        EXPECT_EQ(c.stored->length, text.size());
        // Deciphering twice must give the same text, so Decipher leaves the stored data and the
        // cipher state as they were.
        EXPECT_EQ(Decipher(*c.stored), text);
        EXPECT_EQ(Decipher(*c.stored), text);
    }
    // The 47k source spans thousands of blocks.
    EXPECT_GT(kStored_cipher47k_Length, 47000u);
}

TEST(Twofish, DecipheredSourceHoldsTheTextAndAWrongKeyDoesNot)
{
    TwofishContext cipher;
    cipher.SetKey(kZQGLKeyTest);
    {
        // Scoped so this deciphered source is gone before the wrong-key case.
        ZQGLDecipheredSource source(cipher, kStored_TEST_FLAT_frag);
        ASSERT_NE(source.Text(), nullptr);
        EXPECT_EQ(std::string(source.Text()), ShaderFile("TEST_FLAT.frag.glsl"));
    }
    TwofishContext wrong;
    wrong.SetKey(kZQGLKeyGeometry);
    ZQGLDecipheredSource garbled(wrong, kStored_TEST_FLAT_frag);
    // Compared over the stored length, so an early zero byte in the garbled output cannot cut the
    // comparison short.
    EXPECT_NE(std::string(garbled.Text(), kStored_TEST_FLAT_frag_Length), ShaderFile("TEST_FLAT.frag.glsl"));
}

TEST(Twofish, AgreesWithNettleEncryptionOfEveryBlock)
{
    twofish_ctx ctx;
    twofish128_set_key(&ctx, reinterpret_cast<const uint8_t*>(kZQGLKeyTest));
    std::string text = ShaderFile("cipher47k.glsl");
    std::vector<uint8_t> stored(text.begin(), text.end());
    // nettle takes whole blocks only: the length is rounded down to a multiple of 16, the tail
    // stays plain, and the pushed zero stands for the terminator.
    size_t whole = stored.size() / 16 * 16;
    twofish_encrypt(&ctx, whole, stored.data(), stored.data());
    stored.push_back(0);
    EXPECT_EQ(0, std::memcmp(stored.data(), kStored_cipher47k.data, stored.size()));
}

}  // namespace KVR_UNITY_ID
