/*
 * Tests the AVI movie writer, driven the way the preview drives it: through a rendered KVRIMG,
 * with OpenMovieFile, WriteMovieFrame and Close. Each test gets its own temporary folder and
 * routes every message box to RecordBox, so error texts and captions can be checked rather than
 * shown. The written movies are checked with ffprobe and ffmpeg; tests that depend on them skip,
 * or leave out those checks, when the tools are missing. TearDown resets every hook the tests set,
 * including the injected disk fault and the reduced RIFF limit, so no test's settings reach the
 * next.
 */
#include "preview/AviWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/AtomicFile.h"
#include "platform/WideString.h"
#include "preview/KvrImage.h"
#include "support/RunProgram.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

// Fixed tool paths. HaveFfmpeg only checks these two, so a copy of ffmpeg installed elsewhere
// counts as missing.
const char* kFfprobe = "/usr/bin/ffprobe";
const char* kFfmpeg = "/usr/bin/ffmpeg";

// One record shared by the three callbacks. answer is what a message box returns, choice and
// choose are what the chooser reports, and paths collects the paths given to both the chooser and
// the player.
struct Recorded {
    std::vector<std::wstring> captions, texts, paths;
    int answer = 1;
    FOURCC choice = 0;
    bool choose = false;
};

// user must point to a Recorded. Returning answer stands in for the button pressed, which lets
// ErrorTextTable see that ShowAVIError passes that value back.
int RecordBox(const wchar_t* caption, const wchar_t* text, void* user)
{
    auto* r = static_cast<Recorded*>(user);
    r->captions.push_back(caption);
    r->texts.push_back(text);
    return r->answer;
}

// The choice is written to *chosen even when choose is false, so the result alone says whether the
// chooser accepted.
bool RecordChooser(const wchar_t* path, FOURCC* chosen, void* user)
{
    auto* r = static_cast<Recorded*>(user);
    r->paths.push_back(path);
    *chosen = r->choice;
    return r->choose;
}

// Returns 7 rather than 1, which the default player returns in
// DefaultPlayerSpawnsXdgOpenInTheMovieFolder, so a 7 from PlayAVIFile proves the callback's result
// came back.
int RecordPlayer(const wchar_t* path, void* user)
{
    static_cast<Recorded*>(user)->paths.push_back(path);
    return 7;
}

bool HaveFfmpeg()
{
    // Both tools must exist and be executable, otherwise the movie checks are skipped.
    return access(kFfprobe, X_OK) == 0 && access(kFfmpeg, X_OK) == 0;
}

// A smooth rendered picture: gradients and soft waves, different per frame.
void Render(KVRIMG& img, uint32_t w, uint32_t h, int frame)
{
    // Four bytes a pixel. Only the byte at offset 2 depends on the frame number, so successive
    // frames differ and the other bytes do not.
    ASSERT_TRUE(img.Init(4, true, w, h, true));  // as the preview reads it back
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Row-major with a stride of w * 4. The size_t cast keeps y * w from wrapping in 32
            // bits on large pictures.
            uint8_t* p = img.pixels + (size_t(y) * w + x) * 4;
            const float fx = float(x) / w, fy = float(y) / h;
            // All values stay in byte range: 127 ± 120 gives 7..247, 255 * fy is below 255 because
            // fy < 1, and 127 ± 100 gives 27..227.
            p[2] = uint8_t(127 + 120 * std::sin(6.0f * fx + 0.3f * frame));
            p[1] = uint8_t(255 * fy);
            p[0] = uint8_t(127 + 100 * std::cos(4.0f * (fx + fy)));
            p[3] = 255;
        }
}

std::map<std::string, std::string> Probe(const fs::path& movie)
{
    // With -count_frames, nb_read_frames counts the pictures ffprobe actually decoded, while
    // nb_frames is the count the file claims. Output comes as key=value lines.
    RunResult r = RunProgram(kFfprobe, {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                        "stream=codec_name,width,height,r_frame_rate,nb_frames,nb_read_frames,duration",
                                        "-of", "default=noprint_wrappers=1", movie.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, std::string> fields;
    size_t start = 0;
    // Each line is split at its first '=', and lines without one are dropped. For example,
    // "width=644" gives fields["width"] = "644". When no newline is found, end is npos, the
    // substring runs to the end, and start jumps past the output to stop the loop.
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        std::string line = r.out.substr(start, end - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            fields[line.substr(0, eq)] = line.substr(eq + 1);
        start = end == std::string::npos ? r.out.size() : end + 1;
    }
    return fields;
}

std::string DecodeErrors(const fs::path& movie)
{
    // Decodes the whole movie into the null muxer with error-level logging, so any output at all
    // means a decode problem. Callers expect "".
    RunResult r = RunProgram(kFfmpeg, {"-v", "error", "-i", movie.string(), "-f", "null", "-"});
    return r.out + r.err;
}

class AviWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name keep parallel runs and separate tests apart. remove_all
        // clears anything left by an earlier crashed run.
        dir = fs::temp_directory_path() /
              ("kvr_avi_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Installed before any writer is made, so every error text from the test lands in boxes.
        SetAviMessageBoxCallback(&RecordBox, &boxes);
    }
    void TearDown() override
    {
        // These settings are not tied to any writer object. Null, -1 and 0 are the values that
        // turn them off again.
        SetAviMessageBoxCallback(nullptr, nullptr);
        SetAviCodecChooserCallback(nullptr, nullptr);
        SetAviPlayerCallback(nullptr, nullptr);
        SetAtomicFileWriteFault(-1);
        SetAviRiffLimitForTesting(0);
        fs::remove_all(dir);
    }
    // Goes through FromPath so folder names that are not UTF-8 still reach the writer unchanged.
    std::wstring Wide(const std::string& name) const { return FromPath(dir / name); }

    // Writes the given frame numbers of a w x h picture with the codec; true when all went.
    bool WriteMovie(const std::string& name, const wchar_t* codec, uint32_t w, uint32_t h,
                    const std::vector<int>& frames, int fps = 25)
    {
        // The codec is chosen before the movie opens, and OpenMovieFile is called on an image
        // already rendered at the movie's size. Any failed step returns false at once.
        BitmapIO_AVI avi;
        avi.selectCodecByCC(codec);
        KVRIMG img;
        Render(img, w, h, 0);
        if (!img.OpenMovieFile(Wide(name).c_str(), 0, fps, &avi))
            return false;
        for (int f : frames) {
            Render(img, w, h, f);
            if (!img.WriteMovieFrame(&avi, f))
                return false;
        }
        // Close returns 1 when the movie is finished and 0 when finishing fails, as
        // AFailedCloseIsReportedAndLeavesTheOlderFile shows.
        return avi.Close(0) == 1;
    }

    /// The names in the test's folder.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // Sorted so that comparing with an expected vector does not depend on directory order.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
    Recorded boxes;
};

TEST_F(AviWriterTest, CodecListAndNames)
{
    BitmapIO_AVI avi;
    // Only indexes 0 and 1 name a codec. A FOURCC value is also accepted, and anything else gives
    // nullptr.
    EXPECT_EQ(avi.NumberOfCodecs(), 2);
    EXPECT_STREQ(avi.codecName(0), L"Microsoft Video 1");
    EXPECT_STREQ(avi.codecName(1), L"Full Frames (Uncompressed)");
    EXPECT_EQ(avi.codecName(2), nullptr);
    EXPECT_EQ(avi.codecName(-1), nullptr);
    EXPECT_STREQ(avi.codecName(MakeFourCC('m', 's', 'v', 'c')), L"Microsoft Video 1");
    EXPECT_STREQ(avi.codecName(), L"Microsoft Video 1");  // the default, without a dialog
    wchar_t code[5];
    avi.codecFourCC(code);
    EXPECT_STREQ(code, L"MSVC");
    // Short codes are padded with blanks and long ones cut to four characters. "msvcXYZ" shows
    // that case is not folded.
    avi.selectCodecByCC(L"DIB");  // blank-padded
    avi.codecFourCC(code);
    EXPECT_STREQ(code, L"DIB ");
    avi.selectCodecByCC(L"msvcXYZ");  // first four, case kept
    avi.codecFourCC(code);
    EXPECT_STREQ(code, L"msvc");
    EXPECT_EQ(avi.codecQuality(), 10000u);
    EXPECT_EQ(avi.GetFPS(), 30);
}

TEST_F(AviWriterTest, OddSizedImageMakesAPaddedMovieThatFfprobeReads)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffprobe and ffmpeg are missing";
    // Both codecs get the same checks, with the file name and the expected codec_name picked from
    // the code's first letter.
    for (const wchar_t* codec : {L"DIB ", L"MSVC"}) {
        const std::string name = codec[0] == L'D' ? "dib.avi" : "msvc.avi";
        ASSERT_TRUE(WriteMovie(name, codec, 641, 481, {0, 1, 2}));
        auto info = Probe(dir / name);
        EXPECT_EQ(info["codec_name"], codec[0] == L'D' ? "rawvideo" : "msvideo1");
        // Odd sizes are padded up to a multiple of 4: 641 becomes 644 and 481 becomes 484.
        EXPECT_EQ(info["width"], "644");
        EXPECT_EQ(info["height"], "484");
        EXPECT_EQ(info["r_frame_rate"], "25/1");
        EXPECT_EQ(info["nb_frames"], "3");
        EXPECT_EQ(info["nb_read_frames"], "3");
        EXPECT_EQ(DecodeErrors(dir / name), "");
    }
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(AviWriterTest, VideoOneIsCloseToTheUncompressedMovie)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffprobe and ffmpeg are missing";
    // The uncompressed movie is the reference that the PSNR filter compares the Video 1 frames
    // against.
    ASSERT_TRUE(WriteMovie("dib.avi", L"DIB ", 320, 240, {0, 1, 2, 3}));
    ASSERT_TRUE(WriteMovie("msvc.avi", L"MSVC", 320, 240, {0, 1, 2, 3}));
    RunResult r = RunProgram(kFfmpeg, {"-v", "info", "-nostats", "-i", (dir / "msvc.avi").string(), "-i",
                                       (dir / "dib.avi").string(), "-lavfi", "[0:v]format=rgb24[a];[1:v]format=rgb24[b];[a][b]psnr",
                                       "-f", "null", "-"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    size_t at = r.err.find("average:");
    ASSERT_NE(at, std::string::npos) << r.err;
    // 8 is the length of "average:", so atof starts at the number after it.
    const double psnr = std::atof(r.err.c_str() + at + 8);
    EXPECT_GE(psnr, 30.0) << r.err.substr(at, 60);
    RecordProperty("psnr_db", std::to_string(psnr));
    std::printf("Video 1 against uncompressed frames: PSNR %.2f dB\n", psnr);
    // Compression pays: a Video 1 movie of smooth frames is far smaller.
    EXPECT_LT(fs::file_size(dir / "msvc.avi") * 2, fs::file_size(dir / "dib.avi"));
}

TEST_F(AviWriterTest, FrameNumbersBecomePositions)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffprobe and ffmpeg are missing";
    struct Case {
        std::vector<int> frames;
        int positions, pictures;
    };
    // The cases expect the first frame at position 0 whatever its number, a jump ahead to leave
    // empty positions, a repeat of the previous number to add nothing, and a lower number to be
    // appended. For example, {0, 3} gives 4 positions and 2 pictures, {10, 12, 11} gives 4
    // positions (10, empty, 12, 11), and {5, 5} gives 1.
    const Case cases[] = {
        {{5, 5}, 1, 1},          {{5, 6, 5}, 3, 3},    {{100}, 1, 1},
        {{-3, -2}, 2, 2},        {{0, 3}, 4, 2},       {{10, 12, 11}, 4, 3},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const wchar_t* codec : {L"DIB ", L"MSVC"}) {
            std::string name = "m";
            name += std::to_string(n++);
            name += ".avi";
            SCOPED_TRACE(name);
            ASSERT_TRUE(WriteMovie(name, codec, 16, 8, c.frames, 10));
            auto info = Probe(dir / name);
            EXPECT_EQ(info["nb_frames"], std::to_string(c.positions));
            EXPECT_EQ(info["nb_read_frames"], std::to_string(c.pictures));
            // At 10 frames a second, the duration is positions / 10. For example, 4 positions last
            // 0.4 s.
            EXPECT_NEAR(std::atof(info["duration"].c_str()), c.positions / 10.0, 1e-6);
            EXPECT_EQ(DecodeErrors(dir / name), "");
        }
    }
}

TEST_F(AviWriterTest, FrameOfAnotherSizeFailsAndKeepsTheEarlierFrames)
{
    BitmapIO_AVI avi;
    avi.selectCodecByCC(L"DIB ");
    KVRIMG img;
    Render(img, 16, 8, 0);
    ASSERT_TRUE(img.OpenMovieFile(Wide("m.avi").c_str(), 0, 10, &avi));
    ASSERT_TRUE(img.WriteMovieFrame(&avi, 0));
    ASSERT_TRUE(img.WriteMovieFrame(&avi, 1));
    KVRIMG other;
    Render(other, 20, 8, 0);
    // A wider picture is refused with AVIERR_BADSIZE and the output is closed. The two frames
    // already written stay readable.
    EXPECT_FALSE(other.WriteMovieFrame(&avi, 2));
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.captions[0], L"Kavora: Make Preview Error");
    EXPECT_EQ(boxes.texts[0], L"AVIERR_BADSIZE");
    EXPECT_EQ(avi.GetPaviFile(), nullptr);  // the output is closed
    ASSERT_TRUE(fs::exists(dir / "m.avi"));
    if (HaveFfmpeg()) {
        EXPECT_EQ(Probe(dir / "m.avi")["nb_frames"], "2");
        EXPECT_EQ(DecodeErrors(dir / "m.avi"), "");
    }
}

TEST_F(AviWriterTest, PastThePlainAviLimitFailsWithTheWriteText)
{
    // With 384 bytes a frame and a 2000-byte limit, only a few frames fit before the write fails.
    SetAviRiffLimitForTesting(2000);
    BitmapIO_AVI avi;
    avi.selectCodecByCC(L"DIB ");
    KVRIMG img;
    Render(img, 16, 8, 0);  // 384 bytes a frame
    ASSERT_TRUE(img.OpenMovieFile(Wide("m.avi").c_str(), 0, 10, &avi));
    int written = 0;
    while (img.WriteMovieFrame(&avi, written))
        ++written;
    EXPECT_GE(written, 2);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], L"AVIERR_FILEWRITE: disk error while writing file");
    // The file may pass the limit by at most 8 bytes, and it holds exactly the frames that
    // succeeded.
    EXPECT_LE(fs::file_size(dir / "m.avi"), 2008u);
    if (HaveFfmpeg()) {
        EXPECT_EQ(Probe(dir / "m.avi")["nb_frames"], std::to_string(written));
    }
}

TEST_F(AviWriterTest, DiskFailureLeavesTheOlderFile)
{
    {
        std::ofstream(dir / "m.avi") << "older";
    }
    // The byte budget is far below one frame of 256 * 256 * 3 = 196608 bytes, so the failure comes
    // while frames are being written.
    SetAtomicFileWriteFault(5000);
    BitmapIO_AVI avi;
    avi.selectCodecByCC(L"DIB ");
    KVRIMG img;
    // Frames of 192 KiB: the writer's stream buffers a mebibyte, so the disk is first
    // written to, and fails, while the movie's frames are still going out.
    Render(img, 256, 256, 0);
    ASSERT_TRUE(img.OpenMovieFile(Wide("m.avi").c_str(), 0, 10, &avi));
    bool failed = false;
    for (int f = 0; f < 10 && !failed; ++f)
        failed = !img.WriteMovieFrame(&avi, f);
    EXPECT_TRUE(failed);
    // Turned off before reading the folder back, so later file access here is not affected.
    SetAtomicFileWriteFault(-1);
    ASSERT_FALSE(boxes.texts.empty());
    EXPECT_EQ(boxes.texts.back(), L"AVIERR_FILEWRITE: disk error while writing file");
    std::ifstream in(dir / "m.avi");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "older");
    // A single entry means the temporary the frames went into was removed and only the older file
    // is left.
    size_t files = 0;
    for (auto& e : fs::directory_iterator(dir)) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u);

    // An unwritable place fails at the start.
    BitmapIO_AVI other;
    // The missing subfolder makes the open itself fail, with the FILEOPEN text.
    EXPECT_FALSE(img.OpenMovieFile(FromPath(dir / "missing" / "m.avi").c_str(), 0, 10, &other));
    EXPECT_EQ(boxes.texts.back(), L"AVIERR_FILEOPEN: disk error while opening file");
}

// A movie whose finishing fails was never made, and Close says so: 0 after the write
// text, the cause named, the older file and nothing else left in the folder. The disk
// fills while the index and the rest go out, or a folder takes the movie's name before
// the rename.
TEST_F(AviWriterTest, AFailedCloseIsReportedAndLeavesTheOlderFile)
{
    // A throwaway three-frame movie measures the full size. A budget one byte short of it lets
    // every frame through and fails only while Close finishes the file.
    ASSERT_TRUE(WriteMovie("probe.avi", L"DIB ", 16, 8, {0, 1, 2}));
    const auto whole = static_cast<int64_t>(fs::file_size(dir / "probe.avi"));
    fs::remove(dir / "probe.avi");
    struct Case {
        const char* name;
        std::function<void()> meanwhile;  // between the last frame and Close
        std::wstring cause;
        bool folder;
    };
    const Case cases[] = {
        {"the disk fills", [&] { SetAtomicFileWriteFault(whole - 1); }, L"No space left on device", false},
        {"a folder takes the name",
         [&] {
             fs::remove(dir / "m.avi");
             fs::create_directory(dir / "m.avi");
         },
         L"Is a directory", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "m.avi");
        { std::ofstream(dir / "m.avi") << "older"; }
        boxes.texts.clear();
        // The budget is applied before the open, but the folder is created only after the frames,
        // just before Close.
        if (!c.folder) c.meanwhile();  // the budget is read when the movie opens
        {
            BitmapIO_AVI avi;
            avi.selectCodecByCC(L"DIB ");
            KVRIMG img;
            Render(img, 16, 8, 0);
            ASSERT_TRUE(img.OpenMovieFile(Wide("m.avi").c_str(), 0, 10, &avi));
            for (int f = 0; f < 3; ++f) ASSERT_TRUE(img.WriteMovieFrame(&avi, f));
            if (c.folder) c.meanwhile();
            // The failure is reported once. After it, nothing is open, so a second Close has
            // nothing to do and returns 1.
            EXPECT_EQ(avi.Close(0), 0);
            EXPECT_EQ(avi.FailureCause(), c.cause);
            EXPECT_EQ(avi.GetPaviFile(), nullptr);
            EXPECT_EQ(avi.Close(0), 1) << "nothing is open any more";
        }
        SetAtomicFileWriteFault(-1);
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.texts[0], L"AVIERR_FILEWRITE: disk error while writing file");
        EXPECT_EQ(Names(), std::vector<std::string>{"m.avi"}) << "no temporary is left";
        if (c.folder) {
            EXPECT_TRUE(fs::is_directory(dir / "m.avi"));
            EXPECT_TRUE(fs::is_empty(dir / "m.avi"));
        } else {
            std::ifstream in(dir / "m.avi");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "older");
        }
    }
}

// A host that stops a movie half way gives it up: the temporary the frames went into
// (hidden, beside the movie, named while it is open) goes, the older file stays, and
// nothing is shown.
TEST_F(AviWriterTest, AbandonRemovesTheTemporaryAndKeepsTheOlderFile)
{
    { std::ofstream(dir / "m.avi") << "older"; }
    BitmapIO_AVI avi;
    // Empty before a movie is opened and again after Abandon.
    EXPECT_TRUE(avi.TemporaryPath().empty());
    avi.selectCodecByCC(L"MSVC");
    KVRIMG img;
    Render(img, 16, 8, 0);
    ASSERT_TRUE(img.OpenMovieFile(Wide("m.avi").c_str(), 0, 10, &avi));
    ASSERT_TRUE(img.WriteMovieFrame(&avi, 0));
    const fs::path temporary = avi.TemporaryPath();
    EXPECT_EQ(temporary.parent_path(), dir);
    // rfind with position 0 tests that the name starts with the hidden prefix.
    EXPECT_EQ(temporary.filename().string().rfind(".m.avi.tmp-", 0), 0u) << temporary;
    EXPECT_TRUE(fs::is_regular_file(temporary));
    avi.Abandon();
    EXPECT_TRUE(avi.TemporaryPath().empty());
    EXPECT_EQ(avi.GetPaviFile(), nullptr);
    EXPECT_EQ(avi.Close(0), 1);
    EXPECT_TRUE(boxes.texts.empty());
    EXPECT_EQ(Names(), std::vector<std::string>{"m.avi"});
    std::ifstream in(dir / "m.avi");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "older");
}

TEST_F(AviWriterTest, UnknownCodecAndChooser)
{
    KVRIMG img;
    Render(img, 16, 8, 0);
    BitmapIO_AVI avi;
    // "xyz" is padded to "xyz ", which matches neither codec, so the open fails with NOCOMPRESSOR.
    avi.selectCodecByCC(L"xyz");
    EXPECT_FALSE(img.OpenMovieFile(Wide("a.avi").c_str(), 0, 10, &avi));
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], L"AVIERR_NOCOMPRESSOR: a suitable compressor could not be found");

    // No chooser installed: cancelled, silently, and no file.
    const std::wstring odd = Wide("my movie \"one\"; rm -rf x.avi");
    // Without a chooser, the call shows no box and creates no file.
    avi.selectCodec(odd.c_str());
    EXPECT_EQ(boxes.texts.size(), 1u);
    EXPECT_FALSE(fs::exists(ToPath(odd)));

    Recorded chooser;
    chooser.choose = true;
    chooser.choice = MakeFourCC('D', 'I', 'B', ' ');
    SetAviCodecChooserCallback(&RecordChooser, &chooser);
    // An accepting chooser sets the codec to its choice, and the path it got is left in place as a
    // file.
    avi.selectCodec(odd.c_str());
    ASSERT_EQ(chooser.paths.size(), 1u);
    EXPECT_EQ(chooser.paths[0], odd);  // blanks, quotes and ';' unchanged
    EXPECT_TRUE(fs::exists(ToPath(odd)));  // the chooser's movie stays
    wchar_t code[5];
    avi.codecFourCC(code);
    EXPECT_STREQ(code, L"DIB ");
    chooser.choose = false;
    // A declining chooser is still consulted, which raises the count to 2.
    avi.selectCodec(odd.c_str());
    EXPECT_EQ(chooser.paths.size(), 2u);
}

TEST_F(AviWriterTest, PlayerGetsThePathUnchanged)
{
    Recorded player;
    SetAviPlayerCallback(&RecordPlayer, &player);
    const std::wstring odd = Wide("a b \"c\"; d.avi");
    EXPECT_EQ(PlayAVIFile(odd.c_str()), 7);
    ASSERT_EQ(player.paths.size(), 1u);
    EXPECT_EQ(player.paths[0], odd);
}

TEST_F(AviWriterTest, DefaultPlayerSpawnsXdgOpenInTheMovieFolder)
{
    // A stand-in xdg-open records where it ran and what it got.
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "movies");
    const fs::path log = dir / "player.log";
    {
        // The script writes to a .tmp name and then moves it, so the log appears whole. The test
        // polls up to 200 times 10 ms, about 2 s, for it.
        std::ofstream script(dir / "bin" / "xdg-open");
        script << "#!/bin/sh\npwd > '" << log.string() << ".tmp'\nprintf '%s\\n' \"$@\" >> '" << log.string()
               << ".tmp'\n/bin/mv '" << log.string() << ".tmp' '" << log.string() << "'\n";
    }
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    const char* oldPath = std::getenv("PATH");
    std::string saved = oldPath ? oldPath : "";
    setenv("PATH", (dir / "bin").c_str(), 1);
    const std::wstring movie = FromPath(dir / "movies" / "a b \"c\"; d.avi");
    int result = PlayAVIFile(movie.c_str());
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(result, 1);
    for (int i = 0; i < 200 && !fs::exists(log); ++i)
        usleep(10000);
    std::ifstream in(log);
    std::string cwd, arg;
    std::getline(in, cwd);
    std::getline(in, arg);
    EXPECT_EQ(fs::path(cwd), fs::canonical(dir / "movies"));
    // The player runs in the movie's folder and gets the file name prefixed with "./", with
    // blanks, quotes and ';' left as they are.
    EXPECT_EQ(arg, "./a b \"c\"; d.avi");
}

TEST_F(AviWriterTest, ErrorTextTable)
{
    // Each listed code must show its exact text. The two last entries are codes the writer has no
    // text for.
    const std::map<uint32_t, std::wstring> table = {
        {0x80040154, L"REGDB_E_CLASSNOTREG: file type not recognised"},
        {0x80044065, L"AVIERR_UNSUPPORTED: compression is not supported for this type of data"},
        {0x80044066, L"AVIERR_BADFORMAT: corrupt file or unrecognized format"},
        {0x80044067, L"AVIERR_MEMORY: insufficient memory"},
        {0x80044068, L"AVIERR_INTERNAL: internal error"},
        {0x80044069, L"AVIERR_BADFLAGS"},
        {0x8004406A, L"AVIERR_BADPARAM"},
        {0x8004406B, L"AVIERR_BADSIZE"},
        {0x8004406C, L"AVIERR_BADHANDLE"},
        {0x8004406D, L"AVIERR_FILEREAD: disk error while reading file"},
        {0x8004406E, L"AVIERR_FILEWRITE: disk error while writing file"},
        {0x8004406F, L"AVIERR_FILEOPEN: disk error while opening file"},
        {0x80044070, L"AVIERR_COMPRESSOR"},
        {0x80044071, L"AVIERR_NOCOMPRESSOR: a suitable compressor could not be found"},
        {0x80044072, L"AVIERR_READONLY: file is read-only"},
        {0x80044074, L"AVIERR_BUFFERTOOSMALL"},
        {0x80044075, L"AVIERR_CANTCOMPRESS"},
        {0x800440C6, L"AVIERR_USERABORT"},
        {0x800440C7, L"AVIERR_ERROR"},
        {0x80044073, L"unknown avi result code"},
        {1, L"unknown avi result code"},
    };
    // 42 is not a normal button result, so seeing it returned proves it came from the callback.
    boxes.answer = 42;
    for (const auto& [code, text] : table) {
        EXPECT_EQ(ShowAVIError(static_cast<HRESULT>(code)), 42);
        EXPECT_EQ(boxes.texts.back(), text) << std::hex << code;
        EXPECT_EQ(boxes.captions.back(), L"Kavora: Make Preview Error");
    }
    size_t shown = boxes.texts.size();
    // A zero result returns 0 and shows no box, so the count of texts stays the same.
    EXPECT_EQ(ShowAVIError(0), 0);
    EXPECT_EQ(boxes.texts.size(), shown);
}

}  // namespace KVR_UNITY_ID
