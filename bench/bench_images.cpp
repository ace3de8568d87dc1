// Image conversion, PNG, BMP and movie writing against their baselines, in one run.
//
// - FormatToBMP / FormatToPNG of a 3840 x 2160 flipped BGRA image vs memcpy of its
//   bytes (goal: at most 3x).
// - SaveToPNGFile of 1920 x 1080 vs libpng's simplified png_image_write_to_stdio with
//   the same pixels, default compression and filters, same folder, written through the
//   atomic writer as the image is (synced, renamed; goal 1.1x).
// - 100 uncompressed frames of 1920 x 1080 vs the same bytes through the atomic writer
//   (1.3x).
// - 100 Video 1 frames of 640 x 480 (one thread) vs png_image_write_to_stdio of the
//   same frames (goal: at most 2x).
// Ratios are per-iteration times; the machine is shared, so they are noisy.

#include <benchmark/benchmark.h>

#include <png.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/WideString.h"
#include "preview/AviWriter.h"
#include "preview/KvrImage.h"

namespace fs = std::filesystem;

namespace {

// Builds the folder once, on the first call: a directory under the system temp path named after
// the process id, so two runs at the same time write to different places; main removes it after
// every row has run.
const fs::path& Folder()
{
    static const fs::path folder = [] {
        fs::path p = fs::temp_directory_path() / ("kvr_bench_images_" + std::to_string(::getpid()));
        fs::create_directories(p);
        return p;
    }();
    return folder;
}

// Fills a packed image with a smooth pattern: the pixel offset is (y * w + x) * channels, so rows
// have no padding. `bgr` swaps the first and third bytes, `frame` shifts the red sine's phase so
// that successive frames differ, and 4-channel images get alpha 255. For example, at x = 0 and
// frame 0 red is 127 + 120 * sin(0) = 127, and green rises from 0 at the top row towards 255.
void Render(KVRIMG& img, uint32_t channels, bool bgr, bool flipped, uint32_t w, uint32_t h, int frame)
{
    img.Init(channels, bgr, w, h, flipped);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = img.pixels + (size_t(y) * w + x) * channels;
            const float fx = float(x) / w, fy = float(y) / h;
            const uint8_t r = uint8_t(127 + 120 * std::sin(6.0f * fx + 0.3f * frame));
            const uint8_t g = uint8_t(255 * fy);
            const uint8_t b = uint8_t(127 + 100 * std::cos(4.0f * (fx + fy)));
            p[0] = bgr ? b : r;
            p[1] = g;
            p[2] = bgr ? r : b;
            if (channels == 4)
                p[3] = 255;
        }
}

// Writes the baseline PNG through libpng's simplified API into the atomic writer's stream. A row
// stride of 0 lets libpng work the stride out from width and format, so the pixels must be tightly
// packed 3-byte RGB. The file is committed only when libpng reports success (non-zero).
bool PngSimplified(const fs::path& path, const KVRIMG& rgbTopDown)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = rgbTopDown.width;
    image.height = rgbTopDown.height;
    image.format = PNG_FORMAT_RGB;
    AtomicFileWriter out;
    if (!out.Open(path))
        return false;
    const bool ok = png_image_write_to_stdio(&image, out.File(), 0, rgbTopDown.pixels, 0, nullptr) != 0;
    return ok && out.Commit();
}

// Baseline for the format conversions: one plain copy of the same 4K BGRA bytes per iteration,
// reported as bytes per second so the ratio can be read directly.
void BM_Memcpy4K(benchmark::State& state)
{
    KVRIMG src;
    Render(src, 4, true, true, 3840, 2160, 0);
    std::vector<uint8_t> dst(src.byteSize);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.pixels, src.byteSize);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * src.byteSize);
}
BENCHMARK(BM_Memcpy4K)->Unit(benchmark::kMillisecond);

void BM_FormatToBMP4K(benchmark::State& state)
{
    KVRIMG src;
    Render(src, 4, true, true, 3840, 2160, 0);
    KVRIMG work;
    for (auto _ : state) {
        // The conversion works on the image in place, so each iteration first restores a fresh
        // copy of the source; the copy is kept out of the timed region.
        state.PauseTiming();
        src.CopyTo(&work);
        state.ResumeTiming();
        work.FormatToBMP();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * src.byteSize);
}
BENCHMARK(BM_FormatToBMP4K)->Unit(benchmark::kMillisecond);

void BM_FormatToPNG4K(benchmark::State& state)
{
    KVRIMG src;
    Render(src, 4, true, true, 3840, 2160, 0);
    KVRIMG work;
    for (auto _ : state) {
        state.PauseTiming();
        src.CopyTo(&work);
        state.ResumeTiming();
        work.FormatToPNG();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * src.byteSize);
}
BENCHMARK(BM_FormatToPNG4K)->Unit(benchmark::kMillisecond);

void BM_PngSimplifiedHD(benchmark::State& state)
{
    KVRIMG img;
    Render(img, 3, false, true, 1920, 1080, 0);
    const fs::path path = Folder() / "simplified.png";
    // Each iteration overwrites the same file, so the file is synced and renamed every time, as it
    // is for SaveToPNGFile.
    for (auto _ : state)
        if (!PngSimplified(path, img))
            state.SkipWithError("write failed");
}
BENCHMARK(BM_PngSimplifiedHD)->Unit(benchmark::kMillisecond);

void BM_SaveToPNGFileHD(benchmark::State& state)
{
    KVRIMG img;
    Render(img, 3, false, true, 1920, 1080, 0);
    const std::wstring path = FromPath(Folder() / "ours.png");
    for (auto _ : state)
        if (!img.SaveToPNGFile(path.c_str()))
            state.SkipWithError("write failed");
}
BENCHMARK(BM_SaveToPNGFileHD)->Unit(benchmark::kMillisecond);

void BM_FwriteFramesHD(benchmark::State& state)
{
    KVRIMG img;
    Render(img, 3, true, false, 1920, 1080, 0);
    const fs::path path = Folder() / "raw.bin";
    // One writer per iteration: 100 frames go into a single file that is committed once. `ok &&`
    // stops writing after the first failure, and a failed open skips every write.
    for (auto _ : state) {
        AtomicFileWriter out;
        bool ok = out.Open(path);
        for (int i = 0; i < 100; ++i)
            ok = ok && out.Write(img.pixels, img.byteSize);
        if (!ok || !out.Commit())
            state.SkipWithError("write failed");
    }
    // Counts 100 frames per iteration, so the throughput matches the movie row's.
    state.SetBytesProcessed(int64_t(state.iterations()) * 100 * img.byteSize);
}
BENCHMARK(BM_FwriteFramesHD)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DibMovieHD(benchmark::State& state)
{
    KVRIMG img;
    Render(img, 3, true, false, 1920, 1080, 0);
    const std::wstring path = FromPath(Folder() / "dib.avi");
    for (auto _ : state) {
        // The four-character code chooses the codec. Close runs even when a frame fails, so each
        // iteration's file is finished before the next one reopens it.
        BitmapIO_AVI avi;
        avi.selectCodecByCC(L"DIB ");
        bool ok = img.OpenMovieFile(path.c_str(), 0, 25, &avi);
        for (int i = 0; i < 100 && ok; ++i)
            ok = img.WriteMovieFrame(&avi, i);
        avi.Close(0);
        if (!ok)
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 100 * img.byteSize);
}
BENCHMARK(BM_DibMovieHD)->Unit(benchmark::kMillisecond)->Iterations(3);

// Holds 100 BGRA frames of 640 x 480, stored bottom-up, each with its own red phase. They are
// built on the first call and then shared by both VGA rows, so neither row pays for rendering.
// They are never freed.
std::vector<KVRIMG*>& RenderedFrames()
{
    static std::vector<KVRIMG*> frames = [] {
        std::vector<KVRIMG*> v;
        for (int i = 0; i < 100; ++i) {
            v.push_back(new KVRIMG);
            Render(*v.back(), 4, true, true, 640, 480, i);  // as the preview reads back
        }
        return v;
    }();
    return frames;
}

void BM_PngFramesVGA(benchmark::State& state)
{
    // Frames are copied and converted to the PNG layout before timing starts, so the timed loop
    // only encodes and writes.
    std::vector<KVRIMG> rgb(100);
    for (int i = 0; i < 100; ++i) {
        RenderedFrames()[i]->CopyTo(&rgb[i]);
        rgb[i].FormatToPNG();
    }
    std::vector<fs::path> paths;
    for (int i = 0; i < 100; ++i) {
        char name[32];
        // Names run from f000.png to f099.png, so each frame keeps a file of its own for the whole
        // row.
        std::snprintf(name, sizeof name, "f%03d.png", i);
        paths.push_back(Folder() / name);
    }
    for (auto _ : state)
        for (int i = 0; i < 100; ++i)
            if (!PngSimplified(paths[i], rgb[i]))
                state.SkipWithError("write failed");
}
BENCHMARK(BM_PngFramesVGA)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Video1MovieVGA(benchmark::State& state)
{
    const std::wstring path = FromPath(Folder() / "msvc.avi");
    for (auto _ : state) {
        BitmapIO_AVI avi;
        avi.selectCodecByCC(L"MSVC");
        // The movie takes its format from frame 0; every frame is then written with its own index.
        bool ok = RenderedFrames()[0]->OpenMovieFile(path.c_str(), 0, 25, &avi);
        for (int i = 0; i < 100 && ok; ++i)
            ok = RenderedFrames()[i]->WriteMovieFrame(&avi, i);
        avi.Close(0);
        if (!ok)
            state.SkipWithError("write failed");
    }
    // Kept for an independent PSNR check against the uncompressed frames.
    state.counters["bytes"] = double(fs::file_size(Folder() / "msvc.avi"));
}
BENCHMARK(BM_Video1MovieVGA)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The error_code overload keeps a failed cleanup from throwing at exit.
    std::error_code ignored;
    fs::remove_all(Folder(), ignored);
    return 0;
}
