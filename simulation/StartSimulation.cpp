// The simulation start: checks what the host wrote, makes sure the frames can be
// written, logs the settings, lays out and allocates the grid, and loads what the mode
// starts from (a snapshot, a stored frame, or the low-detail frame of an Extra Detail
// run), asking the user where a loaded file does not fit the settings.
//
// Every value the grid, the step times and the frame numbers are computed from is
// checked before anything changes, so a start that is refused leaves the object as it
// was and says why in one log line. Loads and allocations may throw (a message of the
// object, an exception of a library, a text of the spline code); each is shown as an
// "Error!" box after the object was reset, and the start gives 0.
#include <cmath>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <exception>
#include <new>
#include <optional>
#include <set>
#include <string>

#include "cache/FileNaming.h"
#include "cache/FormatDispatch.h"
#include "core/Factories.h"
#include "core/VfError.h"
#include "platform/WideString.h"
#include "simulation/OutputPathProbe.h"
#include "simulation/StartLog.h"
#include "simulation/StepSupport.h"

namespace {

const wchar_t kIncreaseEndFrame[] = L"Please increase End Frame value.";
const wchar_t kCannotStart[] = L"Cannot start the simulation: %ls";

bool EndsWithNoCase(const std::wstring& text, const wchar_t* ending)
{
    const size_t n = std::wcslen(ending);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        const wchar_t a = text[text.size() - n + i], b = ending[i];
        if (std::towlower(a) != std::towlower(b)) return false;
    }
    return true;
}

bool FiniteAbove0(float v) { return std::isfinite(v) && v > 0.0f; }

bool FitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

/// Cells of a container axis, as SizeToCells counts them, without its int conversion:
/// the start refuses a count that a 32-bit int cannot hold before converting.
double CellsOf(float size, float voxelSize)
{
    return static_cast<double>(size) / static_cast<double>(voxelSize) + 0.5;
}

std::wstring HostPath(SimulationHost& host, int which)
{
    const wchar_t* p = host.GetPath(which);
    return p ? std::wstring(p) : std::wstring();
}

/// Puts back what the last step's HFenergy pass (CADE) of an EIG-mode run left in the
/// output texture fields of set 1 when the snapshot was taken. The next step reads it:
/// the texture advection continues coordinates that leave the grid from the border
/// cells of those fields, and its exchange makes that border set 1's own. A snapshot
/// holds only the pass's inputs (velocity, flags, the grid), which are unchanged from
/// the pass to the end of the step, so the pass is run again on them; it gives the
/// same bytes on any number of threads. Nothing is done outside EIG mode or for an
/// Extra Detail run, whose step has no such pass.
void RedoHfEnergyPass(SmokeDynamicsMem& o, int threads)
{
    if (o.eigMode == 0 || o.baseObject != nullptr) return;
    for (FieldId id : {FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z, FIELD_DIVERGENCE})
        if (o.fieldData[id] == nullptr) return;  // the step reports what is missing
    o.RunThreaded(threads > 0 ? threads : 1, [&](int index, int count) { o.CADE(index, count); });
}

}  // namespace

void SmokeDynamicsMem::ReleaseStartBaseObject()
{
    if (baseObject == nullptr || !ownsBaseObject) return;
    FreeNoiseTile();
    DeleteSmokeDynamicsMem(baseObject);
    baseObject = nullptr;
    ownsBaseObject = 0;
}

int SmokeDynamicsMem::StartSimulation(int* startTime, int* startFrame, int* endFrame, float containerX,
                                      float containerY, float containerZ, float requestedVoxelSize,
                                      float requestedDetailFactor, intptr_t /*ignored*/, SimulationStartPaths* paths,
                                      bool silent, int continueTime, int lastFrame, int threads, int* adjusted)
{
    // A start needs someone to tell: without a host nothing is logged or asked.
    if (host == nullptr) return 0;
    // Set by the loads below, and NoMemory when the grid's fields cannot be had, so that
    // a host can tell memory from the other reasons a start fails.
    ClearIoFailure();
    auto refuse = [&](const wchar_t* why) {
        step::Log(*this, 0, kCannotStart, why);
        return 0;
    };
    if (startTime == nullptr || startFrame == nullptr || endFrame == nullptr || paths == nullptr)
        return refuse(L"the start was called without its frame range or paths.");

    // ---- Everything the run is computed from, before anything changes -------------
    const int32_t runMode = mode;
    if (runMode != MODE_START && runMode != MODE_CONTINUE && runMode != MODE_FROM_SNAPSHOT &&
        runMode != MODE_WAVELET_START && runMode != MODE_WAVELET_CONTINUE) {
        step::Log(*this, 0, L"Cannot start the simulation: mode %d is not a simulation mode.", runMode);
        return 0;
    }
    const bool extraDetail = runMode == MODE_WAVELET_START || runMode == MODE_WAVELET_CONTINUE;
    if (!FiniteAbove0(requestedVoxelSize)) return refuse(L"the voxel size must be a finite number above 0.");
    if (!FiniteAbove0(containerX) || !FiniteAbove0(containerY) || !FiniteAbove0(containerZ))
        return refuse(L"the container size must be a finite number above 0 on every axis.");
    if (extraDetail && !FiniteAbove0(requestedDetailFactor))
        return refuse(L"the Extra Detail factor must be a finite number above 0.");
    const int ticks = host->GetTicksPerFrame();
    if (ticks <= 0) return refuse(L"the ticks per frame must be above 0.");
    if (!FiniteAbove0(timeScale)) return refuse(L"the time scale must be a finite number above 0.");
    if (!(std::isfinite(spatialScale) && spatialScale >= 0.0f))
        return refuse(L"the spatial scale must be a finite number, 0 or above.");
    const float container[3] = {containerX, containerY, containerZ};
    const float factor = extraDetail ? requestedDetailFactor : 1.0f;
    for (float size : container) {
        const double cells = CellsOf(size, requestedVoxelSize);
        if (cells < 1.0) return refuse(L"the container is less than one voxel on an axis.");
        if (cells >= 2147483648.0 || std::floor(cells) * static_cast<double>(factor) >= 2147483648.0)
            return refuse(L"the container has more voxels on an axis than a 32-bit count holds.");
    }
    if (!FitsInt32((int64_t{*endFrame} + 1) * ticks) || !FitsInt32(int64_t{*startFrame} * ticks))
        return refuse(L"the frame range times the ticks per frame does not fit 32 bits.");
    const uint8_t adaptiveSetting = adaptive;

    // ---- 1, 2: run state and the Extra Detail base object ---------------------------
    std::fill(std::begin(lineFilterAmounts), std::end(lineFilterAmounts), 0.0f);
    std::fill(std::begin(lineFilterRadii), std::end(lineFilterRadii), 0);
    std::fill(std::begin(lineFilterLists), std::end(lineFilterLists), nullptr);
    stepCounter = 0;
    threadCount = threads;
    if (!extraDetail && baseObject != nullptr && ownsBaseObject) {
        // A plain run stepped with a base object would run as Extra Detail and save to
        // the Extra Detail path.
        ReleaseStartBaseObject();
        step::Log(*this, 0, L"Released the Extra Detail base object of an earlier start.");
    }
    if (extraDetail && baseObject == nullptr) {
        baseObject = static_cast<SmokeDynamicsMem*>(CreateSmokeDynamicsMem());
        if (baseObject == nullptr) return refuse(L"the Extra Detail base object cannot be made.");
        ownsBaseObject = 1;
        baseObject->SetHost(host);
    }
    if (extraDetail) baseObject->baseDivergenceField = 1;

    // ---- 3, 4: the output path ----------------------------------------------------
    wchar_t* outputBuffer = host->GetPath(extraDetail ? 1 : 0);
    if (outputBuffer == nullptr || outputBuffer[0] == L'\0' || !OutputPathWritable(outputBuffer)) {
        if (!AskOutputPath(outputBuffer, paths, silent)) return 0;
    }
    const std::wstring outputPath = outputBuffer;
    ResetTextureBlend();

    // ---- 5 to 8 ---------------------------------------------------------------------
    int cells[3] = {};
    SizeToCells(containerX, containerY, containerZ, requestedVoxelSize, &cells[0], &cells[1], &cells[2]);
    host->OnSimulationStart();
    LogStartSettings(*this, *startFrame, *endFrame);
    *startTime = *startFrame * ticks;

    vfFrameIOInfo io;
    io.transform = simToWorld;

    // Runs a load or an allocation; what it throws resets the object and is shown.
    auto guarded = [&](auto&& work) -> std::optional<int> {
        std::wstring text;
        try {
            return work();
        } catch (const VfError& e) {
            text = e.Message();
        } catch (const std::bad_alloc&) {
            text = L"Not enough memory to start the simulation.";
            ioFailure = IoFailure::NoMemory;
        } catch (const std::exception& e) {
            text = WidenBytes(e.what());
        } catch (const char* e) {
            text = WidenBytes(e ? e : "");
        }
        try {
            Reset();
        } catch (const VfError&) {
        }
        host->ShowMessage(text.c_str(), L"Error!", HostMessageStyle::Warning, 0);
        return std::nullopt;
    };
    auto ask = [&](const std::wstring& text) {
        return host->ShowMessage(text.c_str(), L"Kavora", HostMessageStyle::WarningYesNo, HostButton::Yes) !=
               HostButton::No;
    };
    auto markAdjusted = [&] {
        if (adjusted) *adjusted = 1;
    };

    // ---- 9, 10: a new run ------------------------------------------------------------
    if (runMode == MODE_START || runMode == MODE_WAVELET_START) {
        step::Log(*this, 0, runMode == MODE_WAVELET_START ? L"Calculating Wavelet simulation" : L"Calculating simulation");
        if (runMode == MODE_WAVELET_START) detailFactor = factor;
        const float v = requestedVoxelSize / factor;
        const std::optional<int> reset = guarded([&] {
            Reset();
            return 1;
        });
        if (!reset) return 0;
        frame = *startFrame;
        if (*startFrame > *endFrame) {
            host->ShowMessage(kIncreaseEndFrame, L"File Error!", HostMessageStyle::Warning, 0);
            return 0;
        }
        if (adaptiveSetting) {
            StartAdaptiveGrid(containerX, containerY, containerZ, v);
        } else {
            const std::optional<int> made = guarded([&] {
                return AllocateSimulationFields(static_cast<int>(cells[0] * factor), static_cast<int>(cells[1] * factor),
                                                static_cast<int>(cells[2] * factor), containerX, containerY,
                                                containerZ, v, false, true, 0)
                           ? 1
                           : 0;
            });
            if (made && *made == 0) ioFailure = IoFailure::NoMemory;
            if (!made || *made == 0) return 0;
        }
        frame = frame - 1;
        if (runMode == MODE_WAVELET_START) {
            detailFirstFrame = *startFrame;
            const std::optional<int> filled = guarded([&] { return FillFromBaseObject(*startFrame); });
            if (!filled || *filled != 1) return 0;
        }
        return 1;
    }

    // ---- 11, 12: from a snapshot ------------------------------------------------------
    if (runMode == MODE_FROM_SNAPSHOT) {
        int fileFrame = 0, fileAdaptive = 0;
        float fileVoxel = 0.0f, fileSize[3] = {};
        std::set<std::wstring> tried;
        paths->snapshotPath[kStartPathChars - 1] = L'\0';
        if (paths->snapshotPath[0] != L'\0') tried.insert(paths->snapshotPath);
        while (!GetOutputInfo(paths->snapshotPath, nullptr, &fileFrame, &fileAdaptive, &fileVoxel, &fileSize[0],
                              &fileSize[1], &fileSize[2])) {
            OpenFileRequest request;
            request.title = L"Load Simulation Snapshot";
            request.filters = {{L"Kavora Snapshot (*.kvs)", L"*.kvs"},
                               {L"Kavora Output (*.kvc)", L"*.kvc"},
                               {L"Field3D Output (*.f3d)", L"*.f3d"},
                               {L"OpenVDB Output (*.vdb)", L"*.vdb"}};
            request.defaultExtension = L"kvs";
            request.initialFile = paths->snapshotPath;
            request.fileMustExist = true;
            request.pathMustExist = true;
            std::optional<std::wstring> chosen;
            if (openFileHandler) chosen = openFileHandler(request);
            // A path that already failed in this start would be asked about for ever.
            if (!chosen || chosen->empty() || chosen->size() >= static_cast<size_t>(kStartPathChars) ||
                !tried.insert(*chosen).second) {
                paths->snapshotPath[0] = L'\0';
                return 0;
            }
            bool foreignFormat = false, ours = true;
            if (chosen->size() > 4 && EndsWithNoCase(*chosen, L".f3d")) {
                foreignFormat = true;
                ours = IsOwnForeignFile(CacheFormat::Field3D, NarrowPath(*chosen));
            } else if (chosen->size() > 4 && EndsWithNoCase(*chosen, L".vdb")) {
                foreignFormat = true;
                ours = IsOwnForeignFile(CacheFormat::OpenVdb, NarrowPath(*chosen));
            }
            if (ours && IsOldCacheVersion(chosen->c_str())) {
                std::wmemcpy(paths->snapshotPath, chosen->c_str(), chosen->size() + 1);
            } else {
                host->ShowMessage(foreignFormat && !ours
                                      ? L"Cannot load. Kavora cannot use third-party Field3D files as snapshots."
                                      : L"Cannot load. Snapshot/output is\nfrom newer version of Kavora.",
                                  L"Error!", HostMessageStyle::Warning, 0);
                paths->snapshotPath[0] = L'\0';
            }
        }
        const std::wstring file = paths->snapshotPath;
        if (file.empty()) return 0;
        const bool mismatch = (fileAdaptive != 0) != (adaptiveSetting != 0) ||
                              std::fabs(fileSize[0] - containerX) > 0.001f ||
                              std::fabs(fileSize[1] - containerY) > 0.001f ||
                              std::fabs(fileSize[2] - containerZ) > 0.001f || fileVoxel != requestedVoxelSize;
        if (mismatch) {
            if (!ask(L"Simulation snaphot grid dimesions do not match current settings.\nCurrent settings will have to "
                     L"adjusted in order to fit data from file.\nDo you want to proceed?"))
                return 0;
            markAdjusted();
        }
        const std::optional<int> loaded = guarded([&] {
            int loadedFrame = 0;
            if (IsSnapshotName(file)) {
                const int result = LoadSim(file.c_str(), &io, &loadedFrame, true);
                if (result == 1) RedoHfEnergyPass(*this, threads);
                return result;
            }
            return LoadOutput(file.c_str(), &io, 0, host->GetLoadChannelMask(*startTime), 1);
        });
        if (!loaded) return 0;
        if (*loaded != 1) {
            step::Log(*this, 0, L"Cannot read %ls for the initial state (result %d).", file.c_str(), *loaded);
            return 0;
        }
        adaptiveFirstFrame = 0;
        const FramePathParts parts = SplitFramePath(file);
        step::Log(*this, 0, L"Using %ls%ls for initial state.", parts.name.c_str(), parts.extension.c_str());
        frame = *startFrame;
        if (*startFrame > lastFrame) {
            host->ShowMessage(kIncreaseEndFrame, L"File Error!", HostMessageStyle::Warning, 0);
            return 0;
        }
        frame = frame - 1;
        return 1;
    }

    // ---- 13 to 18: continue ------------------------------------------------------------
    if (runMode == MODE_WAVELET_CONTINUE) detailFactor = factor;
    std::wstring file;
    if (runMode == MODE_WAVELET_CONTINUE || (paths->continueSource != 0 && paths->continueSource != 1)) {
        file = SnapshotBeside(outputPath);
    } else if (paths->continueSource == 0) {
        paths->continuePath[kStartPathChars - 1] = L'\0';
        file = paths->continuePath[0] != L'\0' ? std::wstring(paths->continuePath) : SnapshotBeside(outputPath);
    } else {
        file = MakeOutputName(HostPath(*host, 0), continueTime / ticks);
    }
    int fileFrame = 0, fileAdaptive = 0;
    float fileVoxel = 0.0f, fileSize[3] = {};
    if (!GetOutputInfo(file.c_str(), nullptr, &fileFrame, &fileAdaptive, &fileVoxel, &fileSize[0], &fileSize[1],
                       &fileSize[2])) {
        host->ShowMessage(L"Cannot find data to continue.\nPlease check preferences dialog.", L"File Error",
                          HostMessageStyle::Warning, HostButton::No);
        return 0;
    }
    const ChannelMask fileChannels = channelMask;
    const int64_t firstTime = int64_t{ticks} * (int64_t{fileFrame} + 1);
    if (!FitsInt32(firstTime) || fileFrame >= *endFrame || fileFrame >= lastFrame) {
        host->ShowMessage(kIncreaseEndFrame, L"File Error!", HostMessageStyle::Warning, 0);
        return 0;
    }
    *startTime = static_cast<int>(firstTime);
    const float v = requestedVoxelSize / factor;
    const bool mismatch = (fileAdaptive != 0) != (adaptiveSetting != 0) || std::fabs(fileSize[0] - containerX) > 0.001f ||
                          std::fabs(fileSize[1] - containerY) > 0.001f ||
                          std::fabs(fileSize[2] - containerZ) > 0.001f || std::fabs(fileVoxel - v) > 0.001f;
    if (mismatch) {
        wchar_t text[512];
        std::swprintf(text, 512,
                      L"Stop/Continue data was found for frame %d but grid dimesions does not match.\nCurrent settings "
                      L"will have to adjusted in order to fit data from file.\nDo you want to proceed?",
                      fileFrame);
        if (!ask(text)) return 0;
        markAdjusted();
    } else {
        wchar_t text[512];
        std::swprintf(text, 512, L"Stop/Continue data was found after frame %d. Do you want to proceed?%ls", fileFrame,
                      paths->continueSource != 0 && (fileChannels & CHANNEL_VEL) == 0
                          ? L"\nWarning: Velocity channel was not exported to output files!"
                          : L"");
        if (!ask(text)) return 0;
    }
    const std::optional<int> loaded = guarded([&] {
        int loadedFrame = 0;
        // The Extra Detail load would make the noise tile; making it first lets a tile
        // that cannot be had stop the start with its own message.
        if (runMode == MODE_WAVELET_CONTINUE) GenerateNoiseTile();
        if (IsSnapshotName(file)) {
            const int result = LoadSim(file.c_str(), &io, &loadedFrame, true);
            if (result == 1 && runMode != MODE_WAVELET_CONTINUE) RedoHfEnergyPass(*this, threads);
            return result;
        }
        return LoadOutput(file.c_str(), &io, 0, 0xFFFFFFFFu, 1);
    });
    if (!loaded) return 0;
    if (*loaded != 1) {
        step::Log(*this, 0, L"Cannot read %ls to continue (result %d).", file.c_str(), *loaded);
        return 0;
    }
    adaptiveFirstFrame = 0;

    // 16: an adaptive run continued into a larger container keeps the loaded grid where
    // it was in the world; an axis is never made smaller than the file's container.
    if (fileAdaptive && adaptiveSetting && adaptive && std::fabs(fileSize[0] - containerX) >= 0.001f &&
        std::fabs(fileSize[1] - containerY) >= 0.001f && std::fabs(fileSize[2] - containerZ) >= 0.001f) {
        int wanted[3] = {};
        SizeToCells(containerX, containerY, containerZ, v, &wanted[0], &wanted[1], &wanted[2]);
        for (int a = 0; a < 3; ++a) {
            const float grown =
                fileSize[a] + 2.0f * v * std::floor((container[a] - fileSize[a]) / (2.0f * v));
            if (!(grown >= fileSize[a])) continue;
            GridAxisCells& c = gridCells[a];
            const int64_t shift = a < 2 ? (int64_t{wanted[a]} - c.Nmax) / 2 : 0;
            const int64_t n0 = int64_t{c.N0} + shift;
            if (n0 < 0 || n0 + c.N > wanted[a]) continue;
            gridAxis[a].Lmax = grown;
            halfLmax[a] = grown * 0.5f;
            c.Nmax = wanted[a];
            c.N0 = static_cast<int32_t>(n0);
            gridAxis[a].origin = static_cast<float>(c.N0) * voxelSize;
        }
        UpdateWorldBounds();
    }

    *startFrame = fileFrame + 1;
    if (runMode == MODE_WAVELET_CONTINUE) detailFirstFrame = *startFrame;
    return 1;
}
