#include "platform/WideString.h"

#include <cstdio>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <locale.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

std::string Bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

TEST(WideString, DecodesWellFormedAndEscapesEverythingElse)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::wstring wide;
    };
    const Case cases[] = {
        {"ascii", "frame_0001.kvc", L"frame_0001.kvc"},
        {"two bytes", Bytes({0xC3, 0xA9}), L"\u00E9"},
        {"three bytes", Bytes({0xE2, 0x82, 0xAC}), L"\u20AC"},
        {"four bytes", Bytes({0xF0, 0x9F, 0x98, 0x80}), L"\U0001F600"},
        {"highest code point", Bytes({0xF4, 0x8F, 0xBF, 0xBF}), L"\U0010FFFF"},
        {"lone continuation", Bytes({0x80}), L"\xDC80"},
        {"invalid lead", Bytes({'a', 0xFF, 'b'}), L"a\xDCFF" L"b"},
        {"overlong slash", Bytes({0xC0, 0xAF}), L"\xDCC0\xDCAF"},
        {"overlong three", Bytes({0xE0, 0x80, 0xAF}), L"\xDCE0\xDC80\xDCAF"},
        {"overlong four", Bytes({0xF0, 0x8F, 0xBF, 0xBF}), L"\xDCF0\xDC8F\xDCBF\xDCBF"},
        {"above U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), L"\xDCF4\xDC90\xDC80\xDC80"},
        {"encoded surrogate U+DC80", Bytes({0xED, 0xB2, 0x80}), L"\xDCED\xDCB2\xDC80"},
        {"encoded surrogate U+D800", Bytes({0xED, 0xA0, 0x80}), L"\xDCED\xDCA0\xDC80"},
        {"truncated at end", Bytes({'x', 0xE2, 0x82}), L"x\xDCE2\xDC82"},
        {"truncated before ascii", Bytes({0xE2, 'y'}), L"\xDCE2y"},
        {"restart after bad lead", Bytes({0xC3, 0xC3, 0xA9}), L"\xDCC3\u00E9"},
        {"embedded nul", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        {"empty", "", L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WidenBytes(c.bytes), c.wide) << c.what;
        EXPECT_EQ(NarrowPath(c.wide), c.bytes) << c.what;
    }
    EXPECT_EQ(WidenArg(nullptr), L"");
    EXPECT_EQ(WidenArg("\xC3\xA9t\xC3\xA9"), L"\u00E9t\u00E9");
}

// Every byte string survives the trip through a wide string. Random strings are
// biased towards the bytes that make UTF-8 interesting (leads, continuations, the
// surrogate lead 0xED, 0xF4), so they hit the boundaries often.
TEST(WideString, EveryByteStringRoundTrips)
{
    std::mt19937 random(1234);
    const unsigned char interesting[] = {0x00, 0x2F, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                         0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0,
                                         0xF4, 0xF5, 0xFE, 0xFF, 0xB2, 0xDC};
    for (int round = 0; round < 20000; ++round) {
        std::string bytes(random() % 12, '\0');
        for (char& b : bytes)
            b = static_cast<char>(random() % 3 == 0 ? random() % 256
                                                    : interesting[random() % std::size(interesting)]);
        ASSERT_EQ(NarrowPath(WidenBytes(bytes)), bytes);
    }
    // All two-byte strings, exhaustively.
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            const std::string bytes = Bytes({a, b});
            ASSERT_EQ(NarrowPath(WidenBytes(bytes)), bytes);
        }
}

// For proper text the encoder must agree with the C library's UTF-8 (an
// independent implementation), and text must survive the trip the other way.
TEST(WideString, TextAgreesWithTheCLibraryAndRoundTrips)
{
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    ASSERT_NE(utf8, static_cast<locale_t>(nullptr));
    const locale_t previous = uselocale(utf8);
    std::mt19937 random(99);
    for (int round = 0; round < 5000; ++round) {
        std::wstring text;
        for (int i = random() % 8; i > 0; --i) {
            char32_t c;
            do {
                const int range = random() % 4;
                c = range == 0 ? random() % 0x80 : range == 1 ? random() % 0x800
                  : range == 2 ? random() % 0x10000 : random() % 0x110000;
            } while (c == 0 || (c >= 0xD800 && c <= 0xDFFF));
            text.push_back(static_cast<wchar_t>(c));
        }
        std::string reference;
        for (wchar_t c : text) {
            char buffer[MB_LEN_MAX];
            std::mbstate_t state{};
            const size_t n = std::wcrtomb(buffer, c, &state);
            ASSERT_NE(n, static_cast<size_t>(-1));
            reference.append(buffer, n);
        }
        ASSERT_EQ(NarrowPath(text), reference);
        ASSERT_EQ(WidenBytes(reference), text);
    }
    uselocale(previous);
    freelocale(utf8);
}

TEST(WideString, WideStringsThatCannotSurviveAreStillWritten)
{
    // A lone escape code point leaves as its byte and comes back as itself.
    EXPECT_EQ(WidenBytes(NarrowPath(L"\xDC80")), L"\xDC80");
    // Other surrogates and values beyond Unicode leave as something, never nothing.
    EXPECT_EQ(NarrowPath(L"\xD800"), Bytes({0xED, 0xA0, 0x80}));
    EXPECT_EQ(NarrowPath(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
    EXPECT_EQ(NarrowPath(std::wstring(1, static_cast<wchar_t>(-1))), "\xEF\xBF\xBD");
}

// A real file whose name is not UTF-8 can be found again through its wide name.
TEST(WideString, FileNamesRoundTripThroughTheFileSystem)
{
    const fs::path dir = fs::temp_directory_path() / ("kvr-wide-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string names[] = {Bytes({'f', 0xFF, 0xED, 0xB2, 0x80, '.', 'k', 'v', 'c'}),
                                 "caf\xC3\xA9_0001.kvc", Bytes({0xC0, 0xAF})};
    for (const std::string& name : names)
        std::ofstream(dir / name) << name;
    int found = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::wstring wide = FromPath(entry.path());
        const fs::path back = ToPath(wide);
        EXPECT_EQ(back, entry.path());
        EXPECT_TRUE(fs::exists(back));
        ++found;
    }
    EXPECT_EQ(found, 3);
    fs::remove_all(dir);
}

TEST(WideString, InitLocaleLeavesAMultibyteCharacterType)
{
    InitLocale();
    InitLocale();  // once only; a second call changes nothing
    const char* ctype = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(ctype, nullptr);
    EXPECT_STRNE(ctype, "C");
    EXPECT_STRNE(ctype, "POSIX");
    EXPECT_GT(MB_CUR_MAX, 1u);
    // Numbers keep a decimal point whatever the user's language.
    char number[16];
    std::snprintf(number, sizeof number, "%.2f", 1.5);
    EXPECT_STREQ(number, "1.50");
}

}  // namespace KVR_UNITY_ID
