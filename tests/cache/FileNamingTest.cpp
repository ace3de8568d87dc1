// Frame file names and cache format by ending.
#include "cache/CacheFormat.h"
#include "cache/FileNaming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cwchar>
#include <string>
#include <vector>

namespace KVR_UNITY_ID {

std::string Narrow(const std::wstring& w)
{
    std::string s;
    for (wchar_t c : w)
        s += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    return s;
}

// One row of the output-name table: a base path, a frame number and the exact name expected. It is
// shared by OutputNameTable and by the format check at the end of CacheFormatTest.
struct OutputRow {
    const wchar_t* path;
    int frame;
    const wchar_t* expected;
};

// vfMakeOutputName: the main road of the converter and of frame saving.
const OutputRow kOutputRows[] = {
    // Frame numbers: at least four digits for 0 and up, sign without padding below 0.
    {L"/caches/smoke_.kvc", 7, L"/caches/smoke_0007.kvc"},
    {L"/caches/smoke_.kvc", 12345, L"/caches/smoke_12345.kvc"},
    {L"/caches/smoke_.kvc", 0, L"/caches/smoke_0000.kvc"},
    {L"/caches/smoke_.kvc", 1, L"/caches/smoke_0001.kvc"},
    {L"/caches/smoke_.kvc", 10, L"/caches/smoke_0010.kvc"},
    {L"/caches/smoke_.kvc", 9999, L"/caches/smoke_9999.kvc"},
    {L"/caches/smoke_.kvc", 10000, L"/caches/smoke_10000.kvc"},
    {L"/caches/smoke_.kvc", 999999999, L"/caches/smoke_999999999.kvc"},
    {L"/caches/smoke_.kvc", INT_MAX, L"/caches/smoke_2147483647.kvc"},
    {L"/caches/smoke_.kvc", -3, L"/caches/smoke_-3.kvc"},
    {L"/caches/smoke_.kvc", -1, L"/caches/smoke_-1.kvc"},
    {L"/caches/smoke_.kvc", -10, L"/caches/smoke_-10.kvc"},
    {L"/caches/smoke_.kvc", -12345, L"/caches/smoke_-12345.kvc"},
    {L"/caches/smoke_.kvc", INT_MIN, L"/caches/smoke_-2147483648.kvc"},
    // Extension choice, in the user's spelling when recognised.
    {L"out_.vdb", 1, L"out_0001.vdb"},
    {L"out_.VDB", 1, L"out_0001.VDB"},
    {L"out_.Vdb", 1, L"out_0001.Vdb"},
    {L"/c/frame_.f3d", 2, L"/c/frame_0002.f3d"},
    {L"/c/frame_.F3D", 2, L"/c/frame_0002.F3D"},
    {L"/c/frame_.KVC", 2, L"/c/frame_0002.KVC"},
    {L"/c/frame_.exr", 2, L"/c/frame_0002.kvc"},   // any other ending: native
    {L"/c/frame_.kvcx", 2, L"/c/frame_0002.kvc"},
    {L"/c/frame_.vdb.bak", 2, L"/c/frame_.vdb0002.kvc"},
    {L"/c/frame_", 2, L"/c/frame_0002.kvc"},       // no extension
    {L"frame", 5, L"frame0005.kvc"},               // no directory
    // Exactly four characters: ".f3d" has no name to number and is written natively;
    // ".vdb" keeps its format. Leading dots belong to the name.
    {L".f3d", 1, L".f3d0001.kvc"},
    {L".vdb", 1, L".vdb0001.vdb"},
    {L".kvc", 1, L".kvc0001.kvc"},
    {L"a.f3d", 1, L"a0001.f3d"},
    {L"/c/.hidden", 3, L"/c/.hidden0003.kvc"},
    {L"/c/.hidden.vdb", 3, L"/c/.hidden0003.vdb"},
    {L"/c/..", 3, L"/c/..0003.kvc"},
    {L"/c/smoke.", 3, L"/c/smoke0003.kvc"},
    // Only '/' separates; dots in directory names never start an extension.
    {L"/a.b/c", 4, L"/a.b/c0004.kvc"},
    {L"/a.b/c.d/", 4, L"/a.b/c.d/0004.kvc"},
    {L"/a.b/c.d/e.vdb", 4, L"/a.b/c.d/e0004.vdb"},
    {L"C:\\caches\\smoke_.kvc", 7, L"C:\\caches\\smoke_0007.kvc"},
    {L"dir\\x.y\\name", 7, L"dir\\x0007.kvc"},  // ".y\name" is the extension
    {L"/d/a\\b.vdb", 7, L"/d/a\\b0007.vdb"},
    {L"", 1, L"0001.kvc"},
    {L"/", 1, L"/0001.kvc"},
};

// Checks every table row through both forms of the builder: the string-returning MakeOutputName
// and the buffer-writing vfMakeOutputName.
TEST(FileNaming, OutputNameTable)
{
    for (const OutputRow& row : kOutputRows) {
        EXPECT_EQ(MakeOutputName(row.path, row.frame), row.expected)
            << "path " << Narrow(row.path) << " frame " << row.frame;

        // The buffer is prefilled with '#' rather than zeros, so the comparison below passes only
        // if vfMakeOutputName writes its own terminator right after the name.
        std::vector<wchar_t> out(kVfNameBufferChars, L'#');
        // ASSERT, not EXPECT, because a refused call leaves the buffer without the name, and
        // reading it as a string would then be meaningless.
        ASSERT_TRUE(vfMakeOutputName(out.data(), row.path, row.frame)) << Narrow(row.path);
        EXPECT_EQ(std::wstring(out.data()), row.expected) << Narrow(row.path);
    }
}

// The illumination-map, PNG and snapshot builders replace whatever ending the base has with their
// own, so .vdb becomes .kvl and .F3D becomes .png. The output builder keeps a recognised ending
// such as .f3d.
TEST(FileNaming, OtherKindsUseTheirFixedExtension)
{
    using Builder = bool (*)(wchar_t*, const wchar_t*, int);
    struct Row {
        // The fixed-size form, which writes into a buffer of kVfNameBufferChars characters and
        // reports refusal as false.
        Builder build;
        // The core form, which returns the name as a string with no length limit.
        std::wstring (*core)(std::wstring_view, int);
        const wchar_t* path;
        const wchar_t* expected;
    };
    const Row rows[] = {
        {vfMakeIllumMapName, MakeIllumMapName, L"/m/illum_.vdb", L"/m/illum_0012.kvl"},
        {vfMakePNGName, MakePNGName, L"/m/shot_.F3D", L"/m/shot_0012.png"},
        {vfMakeSnapshotName, MakeSnapshotName, L"/m/snap_.kvs", L"/m/snap_0012.kvs"},
        {vfMakeSnapshotName, MakeSnapshotName, L"/m/snap_", L"/m/snap_0012.kvs"},
        {vfMakeOutputName, MakeOutputName, L"/m/out_.f3d", L"/m/out_0012.f3d"},
    };
    for (const Row& row : rows) {
        // Sized exactly kVfNameBufferChars, the capacity the three-argument builders assume for
        // their output.
        wchar_t out[kVfNameBufferChars];
        ASSERT_TRUE(row.build(out, row.path, 12));
        EXPECT_EQ(std::wstring(out), row.expected);
        EXPECT_EQ(row.core(row.path, 12), row.expected);
    }
}

// MakeFrameFileName drops the base's own ending and appends the given one. A leading dot on that
// ending is optional, and an empty ending leaves the name with no extension at all.
TEST(FileNaming, MakeFrameFileNameExtensionForms)
{
    EXPECT_EQ(MakeFrameFileName(L"/a/b_.kvc", 1, L"xyz"), L"/a/b_0001.xyz");
    EXPECT_EQ(MakeFrameFileName(L"/a/b_.kvc", 1, L".xyz"), L"/a/b_0001.xyz");  // dot not doubled
    EXPECT_EQ(MakeFrameFileName(L"/a/b_.kvc", 1, L""), L"/a/b_0001");
}

TEST(FileNaming, FrameNumberFormatting)
{
    struct Row {
        int frame;
        const wchar_t* text;
    };
    // Non-negative frames are padded to at least four digits, so 999 gives "0999" while 10000
    // keeps all five digits. Negative frames get a sign and no padding, and both INT_MIN and
    // INT_MAX are covered.
    const Row rows[] = {{0, L"0000"},       {5, L"0005"},          {999, L"0999"},         {1000, L"1000"},
                        {9999, L"9999"},    {10000, L"10000"},     {99999, L"99999"},      {100000, L"100000"},
                        {16777217, L"16777217"}, {INT_MAX, L"2147483647"}, {-1, L"-1"},   {-9, L"-9"},
                        {-100, L"-100"},    {-999999999, L"-999999999"}, {INT_MIN, L"-2147483648"}};
    for (const Row& row : rows)
        EXPECT_EQ(FormatFrameNumber(row.frame), row.text) << row.frame;

    // Independent reference over a wide sweep: zero padded to four digits for 0 and
    // up, plain for negative frames.
    for (long long f = -100000; f <= 100000; f += 7) {
        wchar_t ref[32];
        // Reference text built by swprintf: "%04lld" zero-pads values of 0 and up to four digits
        // (7 gives "0007"), and "%lld" prints negatives plainly. The loop variable is long long so
        // it matches the %lld conversions.
        std::swprintf(ref, 32, f >= 0 ? L"%04lld" : L"%lld", f);
        // ASSERT stops at the first mismatch instead of reporting thousands of failures across the
        // sweep.
        ASSERT_EQ(FormatFrameNumber(static_cast<int>(f)), ref) << f;
    }
}

// Only '/' ends the directory. The extension runs from the last dot of the remaining name, except
// when that dot is its first character, so ".hidden" has no extension. A backslash is an ordinary
// character, so "a\\b.c\\d" has ".c\\d" as its extension.
TEST(FileNaming, SplitFramePath)
{
    struct Row {
        const wchar_t* path;
        const wchar_t* directory;
        const wchar_t* name;
        const wchar_t* extension;
    };
    const Row rows[] = {
        {L"/a/b/c.kvc", L"/a/b/", L"c", L".kvc"},  {L"/a.b/c", L"/a.b/", L"c", L""},
        {L"c.tar.gz", L"", L"c.tar", L".gz"},      {L".hidden", L"", L".hidden", L""},
        {L"/x/.h.vdb", L"/x/", L".h", L".vdb"},    {L"/x/...a.b", L"/x/", L"...a", L".b"},
        {L"/x/", L"/x/", L"", L""},                {L"a\\b.c\\d", L"", L"a\\b", L".c\\d"},
        {L"", L"", L"", L""},
    };
    for (const Row& row : rows) {
        const FramePathParts parts = SplitFramePath(row.path);
        EXPECT_EQ(parts.directory, row.directory) << Narrow(row.path);
        EXPECT_EQ(parts.name, row.name) << Narrow(row.path);
        EXPECT_EQ(parts.extension, row.extension) << Narrow(row.path);
        // The three parts always concatenate back to the input, so the split neither loses nor
        // duplicates a character.
        EXPECT_EQ(parts.directory + parts.name + parts.extension, row.path);
    }
}

// Covers both buffer forms: the four-argument builders take a character count, while the
// three-argument ones assume kVfNameBufferChars.
TEST(FileNaming, NameThatDoesNotFitIsRefusedAndBufferUntouched)
{
    const wchar_t* path = L"/caches/smoke_.kvc";
    // "/caches/" is 8 characters, "smoke_" is 6, "0007" is 4 and ".kvc" is 4, giving 22
    // characters.
    const std::wstring expected = L"/caches/smoke_0007.kvc";  // 22 characters + null

    // A buffer of 23 characters (22 plus the terminator) is the smallest that succeeds.
    std::vector<wchar_t> exact(expected.size() + 1, L'#');
    ASSERT_TRUE(vfMakeOutputName(exact.data(), exact.size(), path, 7));
    EXPECT_EQ(std::wstring(exact.data()), expected);

    // Each of these counts is at least one short: even 22 leaves no room for the terminating null.
    for (size_t chars : {size_t(0), size_t(1), expected.size() - 1, expected.size()}) {
        // The buffer is two characters larger than the name needs, so any write beyond the stated
        // count would also show up as a changed '#'.
        std::vector<wchar_t> small(expected.size() + 2, L'#');
        EXPECT_FALSE(vfMakeOutputName(small.data(), chars, path, 7)) << chars;
        EXPECT_FALSE(vfMakeSnapshotName(small.data(), chars, path, 7)) << chars;
        // A refusal must leave every character untouched; a partial or truncated name would fail
        // here.
        for (wchar_t c : small)
            ASSERT_EQ(c, L'#') << chars;
    }

    // The fixed-size forms refuse a path whose name would not fit their buffer.
    const std::wstring longPath = L"/" + std::wstring(kVfNameBufferChars, L'x') + L".kvc";
    // longPath is kVfNameBufferChars + 5 characters long before its frame digits are even added,
    // so all four fixed-size builders must refuse it.
    std::vector<wchar_t> buffer(kVfNameBufferChars, L'#');
    EXPECT_FALSE(vfMakeOutputName(buffer.data(), longPath.c_str(), 1));
    EXPECT_FALSE(vfMakeIllumMapName(buffer.data(), longPath.c_str(), 1));
    EXPECT_FALSE(vfMakePNGName(buffer.data(), longPath.c_str(), 1));
    EXPECT_FALSE(vfMakeSnapshotName(buffer.data(), longPath.c_str(), 1));
    for (wchar_t c : buffer)
        ASSERT_EQ(c, L'#');
    // ...while the core builds it whole.
    EXPECT_EQ(MakeOutputName(longPath, 1).size(), longPath.size() + 4);

    // Exactly at the limit: kVfNameBufferChars - 1 characters plus the null fit.
    const std::wstring atLimit(kVfNameBufferChars - 1 - std::wstring(L"0001.kvc").size(), L'y');
    // atLimit has no extension, so the native "0001.kvc" is appended, giving kVfNameBufferChars -
    // 1 characters plus the null: an exact fit.
    ASSERT_TRUE(vfMakeOutputName(buffer.data(), atLimit.c_str(), 1));
    EXPECT_EQ(std::wcslen(buffer.data()), kVfNameBufferChars - 1);
    const std::wstring overLimit = atLimit + L"y";
    // One character more overflows the buffer by exactly one and is refused.
    EXPECT_FALSE(vfMakeOutputName(buffer.data(), overLimit.c_str(), 1));
}

// A null output buffer or a null path is refused rather than dereferenced, in both the fixed-size
// and the counted forms.
TEST(FileNaming, NullArgumentsAreRefused)
{
    wchar_t out[kVfNameBufferChars];
    EXPECT_FALSE(vfMakeOutputName(nullptr, L"/a_.kvc", 1));
    EXPECT_FALSE(vfMakeOutputName(out, nullptr, 1));
    EXPECT_FALSE(vfMakePNGName(out, sizeof out / sizeof out[0], nullptr, 1));
}

// FrameSeriesSplits lists every (base, frame) reading that MakeOutputName would turn back into the
// file, ordered from the shortest frame text up. The frame text is four or more digits as
// FormatFrameNumber writes it and must fit an int. For example, eleven nines give readings of 4 to
// 9 digits only, because 10- and 11-digit values exceed INT_MAX.
TEST(FileNaming, AFrameIsReadBackAsEverySeriesThatNamesIt)
{
    struct Row {
        const wchar_t* file;
        std::vector<std::pair<std::wstring, int>> splits;
    };
    const Row rows[] = {
        {L"r/shot30002.kvc", {{L"r/shot3.kvc", 2}, {L"r/shot.kvc", 30002}}},
        {L"r/shot0002.kvc", {{L"r/shot.kvc", 2}}},  // never frame 2 of shot0 ("002")
        {L"p_0013.vdb", {{L"p_.vdb", 13}}},
        {L"a/b.c/p_12345678.f3d", {{L"a/b.c/p_1234.f3d", 5678}, {L"a/b.c/p_123.f3d", 45678},
                                   {L"a/b.c/p_12.f3d", 345678}, {L"a/b.c/p_1.f3d", 2345678},
                                   {L"a/b.c/p_.f3d", 12345678}}},
        {L"p_013.kvc", {}},            // under four digits
        {L"p_0013.txt", {}},           // not a cache's ending: its frames are .kvc
        {L"p_.kvs", {}},
        {L"99999999999.kvc", {{L"9999999.kvc", 9999}, {L"999999.kvc", 99999}, {L"99999.kvc", 999999},
                              {L"9999.kvc", 9999999}, {L"999.kvc", 99999999}, {L"99.kvc", 999999999}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Narrow(row.file));
        std::vector<std::pair<std::wstring, int>> got;
        // Every reading must reproduce the exact file name; the collected list is then compared
        // with the row as a whole.
        for (const FrameSeriesSplit& s : FrameSeriesSplits(row.file)) {
            // Each reading names the file again.
            EXPECT_EQ(MakeOutputName(s.base, s.frame), row.file);
            got.emplace_back(s.base, s.frame);
        }
        EXPECT_EQ(got, row.splits);
    }
    // Every frame a series names is read back as that series, whatever its name ends in.
    for (const wchar_t* base : {L"o/p_.kvc", L"o/shot3.kvc", L"o/7.vdb", L"x.F3D", L"o/0000.kvc"})
        for (int frame : {0, 2, 9999, 10000, 30002, 9999999}) {
            // The reverse direction: build a name from a base and a frame, then require that
            // reading among its splits. Bases that end in digits, such as "o/shot3.kvc" and
            // "o/0000.kvc", test that the name's own digits are not mistaken for the frame.
            const std::wstring file = MakeOutputName(base, frame);
            bool found = false;
            for (const FrameSeriesSplit& s : FrameSeriesSplits(file)) found |= s.base == base && s.frame == frame;
            EXPECT_TRUE(found) << Narrow(file);
        }
}

// ParseFrameName matches a bare file name against the base's name, then a frame written exactly as
// FormatFrameNumber writes it, then the ending MakeOutputName would use, compared
// case-sensitively.
TEST(FileNaming, AFileNameIsAFrameOnlyAsMakeOutputNameWritesIt)
{
    struct Row {
        const wchar_t* base;
        const wchar_t* fileName;
        int frame;  ///< -1: not a frame of the base
    };
    const Row rows[] = {
        // Four digits or more, exactly as FormatFrameNumber writes them.
        {L"o/p_.kvc", L"p_0001.kvc", 1},
        {L"o/p_.kvc", L"p_0000.kvc", 0},
        {L"o/p_.kvc", L"p_9999.kvc", 9999},
        {L"o/p_.kvc", L"p_12345.kvc", 12345},
        {L"o/p_.kvc", L"p_1000000000.kvc", 1000000000},
        {L"o/p_.kvc", L"p_2147483647.kvc", INT_MAX},
        {L"o/p_.kvc", L"p_001.kvc", -1},
        {L"o/p_.kvc", L"p_01234.kvc", -1},  // frame 1234 is "1234"
        {L"o/p_.kvc", L"p_00001.kvc", -1},
        {L"o/p_.kvc", L"p_2147483648.kvc", -1},
        {L"o/p_.kvc", L"p_99999999999.kvc", -1},
        {L"o/p_.kvc", L"p_-1.kvc", -1},
        {L"o/p_.kvc", L"p_-0001.kvc", -1},
        {L"o/p_.kvc", L"p_+001.kvc", -1},
        // The cache's ending, in its spelling.
        {L"o/p_.kvc", L"p_0001.vdb", -1},
        {L"o/p_.kvc", L"p_0001.KVC", -1},
        {L"o/p_.kvc", L"p_.kvs", -1},
        {L"out_.VDB", L"out_0001.VDB", 1},
        {L"out_.VDB", L"out_0001.vdb", -1},
        {L"out_.VDB", L"out_0001.kvc", -1},
        {L"x.F3D", L"x0007.F3D", 7},
        {L"/c/frame_.exr", L"frame_0002.kvc", 2},  // any other ending writes native frames
        {L"/c/frame_.exr", L"frame_0002.exr", -1},
        // The name's start, and nothing around it.
        {L"o/p_.kvc", L"q_0001.kvc", -1},
        {L"o/p_.kvc", L"P_0001.kvc", -1},
        {L"o/p_.kvc", L"xp_0001.kvc", -1},
        {L"o/p_.kvc", L"p_0001a.kvc", -1},
        {L"o/p_.kvc", L"p_ 0001.kvc", -1},
        {L"o/p_.kvc", L"p_0001.kvc.bak", -1},
        {L"o/p_.kvc", L"p_0001.kvc~", -1},
        {L"o/p_.kvc", L".p_0001.kvc", -1},
        {L"o/p_.kvc", L"o/p_0001.kvc", -1},  // a file name, not a path
        {L"o/p_.kvc", L"p_.kvc", -1},
        {L"o/p_.kvc", L"p_", -1},
        {L"o/p_.kvc", L"", -1},
        // Digits of the name are the name's, then the frame's.
        {L"o/pyro2.kvc", L"pyro20001.kvc", 1},
        {L"o/pyro.kvc", L"pyro20001.kvc", 20001},
        {L"o/pyro.kvc", L"pyro20001.vdb", -1},
        {L"o/pyro20.kvc", L"pyro20001.kvc", -1},  // "001"
        {L"o/0000.kvc", L"00000002.kvc", 2},
        {L"/c/.hidden.vdb", L".hidden0003.vdb", 3},
        {L"a/.vdb", L".vdb0001.vdb", 1},
        {L"", L"0001.kvc", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Narrow(row.base) + " " + Narrow(row.fileName));
        // It starts at -7, a value no row expects, so a parse that reports success without setting
        // the frame fails the comparison below.
        int frame = -7;
        const bool parsed = ParseFrameName(row.base, row.fileName, &frame);
        EXPECT_EQ(parsed, row.frame >= 0);
        if (!parsed) continue;
        EXPECT_EQ(frame, row.frame);
        // What is read is what the base names.
        EXPECT_EQ(MakeOutputName(row.base, frame), SplitFramePath(row.base).directory + row.fileName);
    }
}

// Checks that ParseFrameName and FrameSeriesSplits agree for every possible base cut from the same
// file name.
TEST(FileNaming, AFrameNameIsReadAsASeriesExactlyWhenTheSeriesSplitsSayIt)
{
    // Cut the name at every place: the series that reads the file is one of its splits,
    // with the split's frame, and no other cut reads it.
    for (const wchar_t* file : {L"r/shot30002.kvc", L"o/pyro20001.kvc", L"p_12345678.f3d", L"99999999999.kvc",
                                L"o/p_2147483647.VDB", L"o/p_2147483648.kvc", L"o/p_0001.kvs",
                                L"o/p_01234.kvc", L"o/00000002.kvc"}) {
        SCOPED_TRACE(Narrow(file));
        const FramePathParts parts = SplitFramePath(file);
        const std::wstring fileName = parts.name + parts.extension;
        const std::vector<FrameSeriesSplit> splits = FrameSeriesSplits(file);
        for (const FrameSeriesSplit& s : splits) {
            int frame = -7;
            EXPECT_TRUE(ParseFrameName(s.base, fileName, &frame)) << Narrow(s.base);
            EXPECT_EQ(frame, s.frame) << Narrow(s.base);
        }
        // Tries every prefix of the name, from empty to whole, as the base's name. For
        // "r/shot30002.kvc", cut 5 gives "r/shot3.kvc", which must read frame 2, while cut 4 gives
        // "r/sho.kvc", which must not parse.
        for (size_t cut = 0; cut <= parts.name.size(); ++cut) {
            const std::wstring base = parts.directory + parts.name.substr(0, cut) + parts.extension;
            int frame = -7;
            const bool parsed = ParseFrameName(base, fileName, &frame);
            bool split = false;
            // A parse counts as correct only when that same base and frame appear among the
            // splits, so both extra and missing readings fail.
            for (const FrameSeriesSplit& s : splits) split |= s.base == base && s.frame == frame;
            EXPECT_EQ(parsed, split) << Narrow(base);
        }
    }
}

// SnapshotBeside swaps the ending for .kvs, whatever the cache's format. RunRecordBeside appends
// .kvrun to the whole path. IsSnapshotName accepts only a lower-case .kvs.
TEST(FileNaming, SnapshotAndRecordBesideACache)
{
    EXPECT_EQ(SnapshotBeside(L"o/p_.kvc"), L"o/p_.kvs");
    EXPECT_EQ(SnapshotBeside(L"o.d/p_.VDB"), L"o.d/p_.kvs");
    EXPECT_EQ(RunRecordBeside(L"o/p_.kvc"), L"o/p_.kvc.kvrun");
    EXPECT_TRUE(IsSnapshotName(L"o/p_.kvs"));
    EXPECT_TRUE(IsSnapshotName(SnapshotBeside(L"o/p_.f3d")));
    EXPECT_FALSE(IsSnapshotName(L"o/p_.KVS"));  // the start reads it as a frame
    EXPECT_FALSE(IsSnapshotName(L"o/p_0001.kvc"));
}

// CacheFormatOf ignores ASCII case and needs a dot before the ending: "f3d" and "/c/a_vdb" are
// native, and a trailing '/' makes the path native as well. HasNativeCacheEnding is true only for
// .kvc, in any case.
TEST(CacheFormatTest, ByEndingIgnoringCase)
{
    struct Row {
        const wchar_t* path;
        CacheFormat format;
        bool nativeEnding;
    };
    const Row rows[] = {
        {L"/c/a.f3d", CacheFormat::Field3D, false}, {L"/c/a.F3d", CacheFormat::Field3D, false},
        {L"/c/a.vdb", CacheFormat::OpenVdb, false}, {L"/c/a.VDB", CacheFormat::OpenVdb, false},
        {L"/c/a.kvc", CacheFormat::Native, true},   {L"/c/a.KvC", CacheFormat::Native, true},
        {L"/c/a.kvs", CacheFormat::Native, false},  {L"/c/a", CacheFormat::Native, false},
        {L".f3d", CacheFormat::Field3D, false},     {L"f3d", CacheFormat::Native, false},
        {L"", CacheFormat::Native, false},          {L"/c/a.vdb/", CacheFormat::Native, false},
        {L"/c/a_vdb", CacheFormat::Native, false},  {L"/c/a.\u0130db", CacheFormat::Native, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(CacheFormatOf(row.path), row.format) << Narrow(row.path);
        EXPECT_EQ(HasNativeCacheEnding(row.path), row.nativeEnding) << Narrow(row.path);
    }
    // Every built output name dispatches to the format its base path asked for.
    for (const OutputRow& row : kOutputRows) {
        const std::wstring base = row.path;
        // Bases of four characters or fewer are skipped because ".f3d" reads as Field3D by its
        // ending, yet its output name ".f3d0001.kvc" is written natively.
        if (base.size() > 4 && CacheFormatOf(base) != CacheFormat::Native) {
            EXPECT_EQ(CacheFormatOf(MakeOutputName(base, row.frame)), CacheFormatOf(base)) << Narrow(base);
        }
    }
}

}  // namespace KVR_UNITY_ID
