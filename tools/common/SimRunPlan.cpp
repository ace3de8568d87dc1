// A kvrsim run resolved once (see SimRunPlan.h).
#include "tools/common/SimRunPlan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "cache/FileNaming.h"
#include "cache/NativeFrameLayout.h"
#include "cache/SnapshotHeader.h"
#include "core/SimulationSettings.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"
#include "tools/common/FrameCause.h"
#include "tools/common/GridMemory.h"
#include "tools/common/RunFiles.h"
#include "tools/common/SimScene.h"

namespace simscene {

bool IsDetailMode(int mode) { return mode == MODE_WAVELET_START || mode == MODE_WAVELET_CONTINUE; }
bool IsNewRunMode(int mode) { return mode == MODE_START || mode == MODE_WAVELET_START || mode == MODE_FROM_SNAPSHOT; }
bool IsResumeMode(int mode) { return mode == MODE_CONTINUE || mode == MODE_WAVELET_CONTINUE; }

namespace {

/// The header a load of the file reads, held to the same rules the load holds it to;
/// false when it cannot be read or is refused.
bool ReadCheckedHeader(SmokeDynamicsMem& scratch, const std::wstring& path, vfCacheHeader& out)
{
    if (!IsSnapshot(path)) return scratch.LoadOutputHeader(path.c_str(), &out) == 1;
    std::FILE* file = std::fopen(NarrowPath(path).c_str(), "rb");
    if (!file) return false;
    uint8_t bytes[kKvcHeaderSize];
    struct stat info {};
    const bool read = std::fread(bytes, 1, sizeof bytes, file) == sizeof bytes && fstat(fileno(file), &info) == 0;
    std::fclose(file);
    if (!read) return false;
    const KvcHeader h = DecodeKvcHeader(bytes);
    if (SnapshotHeaderError(h, static_cast<uint64_t>(info.st_size))) return false;
    CopyKvcGeometry(h, out);
    return true;
}

}  // namespace

FileGrid ReadFileGrid(const std::wstring& path)
{
    FileGrid g;
    const auto scratch = std::make_unique<SmokeDynamicsMem>();
    if (!scratch->GetOutputInfo(path.c_str(), nullptr, &g.frame, &g.adaptive, &g.voxel, &g.size[0], &g.size[1],
                                &g.size[2]) ||
        !(g.voxel > 0.0f) || !std::isfinite(g.voxel))
        return FileGrid{};
    for (int a = 0; a < 3; ++a) {
        const double cells = std::floor(double(g.size[a]) / double(g.voxel) + 0.5);
        if (!(cells >= 0.0 && cells <= 2147483647.0)) return FileGrid{};
        g.cells[a] = static_cast<int>(cells);
    }
    // The size says what the run simulates; the header's counts what loading the file
    // allocates, which a damaged count can make far larger than the size.
    vfCacheHeader header;
    if (ReadCheckedHeader(*scratch, path, header)) {
        for (int a = 0; a < 3; ++a) g.loadCells[a] = std::max<int32_t>(header.N[a], 8);
        g.loadTotal = FrameGridCells(header.N, header.Nmax, header.adaptive != 0);
    }
    g.read = true;
    return g;
}

void ApplyRunSettings(SmokeDynamicsMem& o, const RunRecord& setup)
{
    for (const auto& [name, value] : setup.settings) tooloptions::ApplySetting(o, name, value);
}

std::string ShellWord(const std::string& text)
{
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_-./,:=+@%").find(c) != std::string_view::npos;
    });
    if (plain) return text;
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

namespace {

std::string Narrow(const std::wstring& w) { return NarrowPath(w); }

std::wstring FileNameOf(const std::wstring& path)
{
    const FramePathParts parts = SplitFramePath(path);
    return parts.name + parts.extension;
}

std::wstring SnapshotBeside(const std::wstring& base)
{
    const FramePathParts parts = SplitFramePath(base);
    return parts.directory + parts.name + L".kvs";
}

bool SameFloat(float a, float b) { return std::fabs(a - b) <= 1e-5f * std::max(std::fabs(a), std::fabs(b)); }

/// The cells of an Extra Detail grid over `cells` base cells, as the start makes them.
void FineCells(const int cells[3], float factor, int fine[3])
{
    for (int a = 0; a < 3; ++a) fine[a] = static_cast<int>(static_cast<float>(cells[a]) * factor);
}

/// A factor told from two voxel sizes, without the last bits of their division.
float FactorOf(float baseVoxel, float fineVoxel)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", double(baseVoxel) / double(fineVoxel));
    return std::strtof(text, nullptr);
}

/// "eigMode=1, vorticityAmount=1.2; skip forces".
std::string SettingsText(const RunRecord& r)
{
    std::string text;
    for (const auto& [name, value] : r.settings) text += (text.empty() ? "" : ", ") + name + "=" + value;
    if (r.skip != 0) text += (text.empty() ? "skip " : "; skip ") + SkipText(r.skip);
    return text;
}

/// "A to B" of two frame names, or one name.
std::string FrameRange(const std::wstring& base, int from, int to)
{
    if (from == to) return Narrow(MakeOutputName(base, from));
    return Narrow(MakeOutputName(base, from)) + " to " + Narrow(MakeOutputName(base, to));
}

class Planner {
public:
    Planner(const SimOptions& opt, SimRunPlan& plan, int bad, int failed)
        : opt_(opt), p_(plan), bad_(bad), failed_(failed)
    {
    }

    int Make()
    {
        Names();
        if (const int r = ModeOptions()) return r;
        if (const int r = Records()) return r;
        if (const int r = Grid()) return r;
        if (const int r = Settings()) return r;
        if (const int r = Frames()) return r;
        if (const int r = Collisions()) return r;
        return 0;
    }

private:
    int Refuse(int code, const std::string& line)
    {
        std::fprintf(stderr, "kvrsim: %s\n", line.c_str());
        return code;
    }

    void Names()
    {
        p_.out = WidenBytes(opt_.out);
        p_.written = IsDetailMode(opt_.mode) ? WidenBytes(opt_.detailOut) : p_.out;
        p_.snapshot = SnapshotBeside(p_.written);
        p_.record = RecordBeside(p_.written);
        if (opt_.mode == MODE_WAVELET_CONTINUE) p_.resumeFile = p_.snapshot;
        else if (opt_.mode == MODE_CONTINUE) p_.resumeFile = opt_.from.empty() ? p_.snapshot : WidenBytes(opt_.from);
        else if (opt_.mode == MODE_FROM_SNAPSHOT) p_.resumeFile = WidenBytes(opt_.from);
        if (!p_.resumeFile.empty()) p_.resume = ReadFileGrid(p_.resumeFile);
        p_.writtenFrames = ExistingFrames(p_.written, 0, 9999999);
        if (IsDetailMode(opt_.mode)) p_.baseFrames = ExistingFrames(p_.out, 0, 9999999);
        p_.setup.cache = Narrow(FileNameOf(p_.written));
    }

    /// Options a mode has no use for are refused rather than dropped.
    int ModeOptions()
    {
        const int m = opt_.mode;
        if (!opt_.from.empty() && m != MODE_CONTINUE && m != MODE_FROM_SNAPSHOT)
            return Refuse(bad_, "--from is for --mode continue and snapshot; " +
                                    std::string(m == MODE_WAVELET_CONTINUE
                                                    ? "detail-continue goes on from the snapshot beside --detail-out"
                                                    : "this mode reads no file to go on from"));
        if (!IsDetailMode(m) && (opt_.factorGiven || !opt_.detailOut.empty()))
            return Refuse(bad_, std::string(opt_.factorGiven ? "--factor" : "--detail-out") +
                                    " is for --mode detail and detail-continue");
        return 0;
    }

    /// The record this run goes on from (or builds on, for a detail run), and the one
    /// already beside the frames it writes.
    int Records()
    {
        std::string cause;
        const int existing = ReadRunRecord(p_.record, &p_.existingRecord, &cause);
        if (existing < 0 && !IsNewRunMode(opt_.mode))
            return Refuse(failed_, "cannot read the run record " + Narrow(p_.record) + ": " + cause);
        p_.hasRecord = existing > 0;

        std::wstring base;  // the frames whose record is the source
        if (opt_.mode == MODE_WAVELET_START) base = p_.out;
        else if (opt_.mode == MODE_WAVELET_CONTINUE) base = p_.written;
        else if (opt_.mode != MODE_START) base = CacheBaseOf(p_.resumeFile);
        if (base.empty()) return 0;
        if (SplitFramePath(base).extension == L".kvs") {
            // A snapshot is beside caches of its name in any format: the record of the
            // format this run writes, else the one record there is.
            const FramePathParts parts = SplitFramePath(base);
            const std::wstring stem = parts.directory + parts.name;
            base = stem + SplitFramePath(p_.written).extension;
            if (!Exists(RecordBeside(base))) {
                std::vector<std::wstring> found;
                for (const wchar_t* ending : {L".kvc", L".f3d", L".vdb"})
                    if (Exists(RecordBeside(stem + ending))) found.push_back(stem + ending);
                if (found.size() == 1) base = found.front();
            }
        }
        sourcePath_ = RecordBeside(base);
        RunRecord r;
        const int read = ReadRunRecord(sourcePath_, &r, &cause);
        if (read < 0) return Refuse(failed_, "cannot read the run record " + Narrow(sourcePath_) + ": " + cause);
        // A record copied or renamed away from its frames is another cache's.
        if (read > 0 && r.cache == Narrow(FileNameOf(base))) {
            source_ = std::move(r);
            haveSource_ = true;
        }
        return 0;
    }

    int Grid()
    {
        RunRecord& s = p_.setup;
        const std::string cache = s.cache;
        if (opt_.mode == MODE_START) {
            std::copy(opt_.cells, opt_.cells + 3, s.cells);
            s.voxel = opt_.voxel;
            return 0;
        }
        std::string told;  // where the grid came from, for the line that says it
        if (haveSource_ && opt_.mode == MODE_WAVELET_START) {
            // A new detail run is simulated over the base run's container; its settings
            // are its own, as any new run's.
            std::copy(source_.cells, source_.cells + 3, s.cells);
            s.voxel = source_.voxel;
        } else if (haveSource_) {
            s = source_;
            s.cache = cache;
        } else if (opt_.mode == MODE_CONTINUE || opt_.mode == MODE_FROM_SNAPSHOT) {
            if (!p_.resume.read) return KeepOptions();  // the start names the file and the cause
            std::copy(p_.resume.cells, p_.resume.cells + 3, s.cells);
            s.voxel = p_.resume.voxel;
            told = Narrow(p_.resumeFile);
        } else {
            // The base run's grid, from one of its frames: the one the run reads first.
            const FileGrid base = BaseFrameGrid(&told);
            if (opt_.mode == MODE_WAVELET_START) {
                if (!base.read) return KeepOptions();
                std::copy(base.cells, base.cells + 3, s.cells);
                s.voxel = base.voxel;
            } else {
                if (!p_.resume.read) return KeepOptions();
                if (base.read) {
                    s.voxel = base.voxel;
                    s.factor = FactorOf(base.voxel, p_.resume.voxel);
                } else if (opt_.factorGiven) {
                    s.factor = opt_.factor;
                    s.voxel = p_.resume.voxel * opt_.factor;
                } else {
                    return Refuse(bad_, "no run record " + Narrow(p_.record) + " and no frame of --out " + opt_.out +
                                            " to tell the factor from: give --factor");
                }
                for (int a = 0; a < 3; ++a)
                    s.cells[a] = static_cast<int>(std::floor(double(p_.resume.size[a]) / double(s.voxel) + 0.5));
                told = Narrow(p_.resumeFile) + (base.read ? " and " + told : std::string());
            }
        }
        if (opt_.mode == MODE_WAVELET_START) s.factor = opt_.factor;

        // The file gone on from must be of this run: a snapshot beside a cache may be
        // another run's that shares its name.
        if (haveSource_ && p_.resume.read && IsResumeOrSnapshot()) {
            int fine[3];
            FineCells(s.cells, s.factor, fine);
            const float fineVoxel = s.voxel / s.factor;
            if (!std::equal(fine, fine + 3, p_.resume.cells) || !SameFloat(fineVoxel, p_.resume.voxel))
                return Refuse(bad_, Narrow(p_.resumeFile) + " holds " + GridText(p_.resume.cells, p_.resume.voxel) +
                                        ", but the run recorded in " + Narrow(sourcePath_) + " has " +
                                        GridText(fine, fineVoxel) + ": it is another run's");
        }
        if (!haveSource_ && p_.resume.read && IsResumeOrSnapshot() && p_.resumeFile == p_.snapshot) {
            // Without a record the cache's own frame of the snapshot's time says its grid.
            const std::wstring frame = MakeOutputName(p_.written, p_.resume.frame);
            const FileGrid cacheGrid = std::binary_search(p_.writtenFrames.begin(), p_.writtenFrames.end(),
                                                          p_.resume.frame)
                                           ? ReadFileGrid(frame)
                                           : FileGrid{};
            if (cacheGrid.read && (!std::equal(cacheGrid.cells, cacheGrid.cells + 3, p_.resume.cells) ||
                                   !SameFloat(cacheGrid.voxel, p_.resume.voxel)))
                return Refuse(bad_, Narrow(p_.resumeFile) + " holds " + GridText(p_.resume.cells, p_.resume.voxel) +
                                        ", but the cache's frame " + Narrow(frame) + " has " +
                                        GridText(cacheGrid.cells, cacheGrid.voxel) + ": it is another run's");
        }

        // Options given again must agree with what the files hold.
        const std::string from = haveSource_ ? Narrow(sourcePath_) : told;
        if (opt_.sizeGiven && !std::equal(opt_.cells, opt_.cells + 3, s.cells))
            return Refuse(bad_, "--size " + std::to_string(opt_.cells[0]) + " " + std::to_string(opt_.cells[1]) + " " +
                                    std::to_string(opt_.cells[2]) + " differs from the run's grid in " + from + ", " +
                                    GridText(s.cells, s.voxel));
        if (opt_.voxelGiven && !SameFloat(opt_.voxel, s.voxel))
            return Refuse(bad_, "--voxel " + ShortFloat(opt_.voxel) + " differs from the run's voxel size in " + from +
                                    ", " + ShortFloat(s.voxel));
        if (opt_.mode == MODE_WAVELET_CONTINUE && opt_.factorGiven && !SameFloat(opt_.factor, s.factor))
            return Refuse(bad_, "--factor " + ShortFloat(opt_.factor) + " differs from the run's factor in " + from +
                                    ", " + ShortFloat(s.factor));

        const std::string what = GridText(s.cells, s.voxel) +
                                 (IsDetailMode(opt_.mode) ? ", factor " + ShortFloat(s.factor) : std::string());
        // Said only when the files gave something the command line did not.
        bool took = !opt_.sizeGiven || (!opt_.voxelGiven && s.voxel != 1.0f) ||
                    (opt_.mode == MODE_WAVELET_CONTINUE && !opt_.factorGiven);
        if (haveSource_ && opt_.mode != MODE_WAVELET_START) {
            took = took || (!opt_.skipGiven && s.skip != 0);
            for (const auto& recorded : s.settings)
                took = took || std::none_of(opt_.settings.begin(), opt_.settings.end(),
                                            [&](const auto& given) { return given.first == recorded.first; });
        }
        if (!took) return 0;
        if (haveSource_ && opt_.mode == MODE_WAVELET_START) {
            p_.notices.push_back("the detail run's grid was taken from the base run's record " + Narrow(sourcePath_) +
                                 ": " + what);
        } else if (haveSource_) {
            const std::string settings = SettingsText(s);
            p_.notices.push_back("the run goes on as recorded in " + Narrow(sourcePath_) + ": " + what +
                                 (settings.empty() ? "" : "; " + settings));
        } else {
            p_.notices.push_back("no run record " + Narrow(sourcePath_) + ": the grid was taken from " + told + ", " +
                                 what + (opt_.mode == MODE_WAVELET_START
                                             ? std::string()
                                             : "; the settings are the scene's unless given"));
        }
        return 0;
    }

    bool IsResumeOrSnapshot() const { return IsResumeMode(opt_.mode) || opt_.mode == MODE_FROM_SNAPSHOT; }

    /// Nothing to take the grid from: the options stand, and the start says why.
    int KeepOptions()
    {
        std::copy(opt_.cells, opt_.cells + 3, p_.setup.cells);
        p_.setup.voxel = opt_.voxel;
        if (IsDetailMode(opt_.mode)) p_.setup.factor = opt_.factor;
        p_.setup.skip = opt_.skip;
        p_.setup.settings = opt_.settings;
        keptOptions_ = true;
        return 0;
    }

    /// The header of the base frame a detail run reads first: the first at or after its
    /// first frame (a detail run may start before the base run), else the last before.
    FileGrid BaseFrameGrid(std::string* name)
    {
        const int wanted = opt_.mode == MODE_WAVELET_CONTINUE && p_.resume.read ? p_.resume.frame : opt_.first;
        const auto after = std::lower_bound(p_.baseFrames.begin(), p_.baseFrames.end(), wanted);
        int frame = 0;
        if (after != p_.baseFrames.end()) frame = *after;
        else if (!p_.baseFrames.empty()) frame = p_.baseFrames.back();
        else return FileGrid{};
        const std::wstring path = MakeOutputName(p_.out, frame);
        *name = Narrow(path);
        return ReadFileGrid(path);
    }

    /// The settings: the recorded ones, then the command line's; those that change a
    /// recorded value are named.
    int Settings()
    {
        RunRecord& s = p_.setup;
        if (keptOptions_) return 0;
        if (opt_.mode == MODE_START || opt_.mode == MODE_WAVELET_START) {
            s.skip = opt_.skip;
            s.settings = opt_.settings;
            return 0;
        }
        if (!haveSource_) {
            s.skip = opt_.skip;
            s.settings = opt_.settings;
        } else {
            SmokeDynamicsMem scratch;
            const int cells[3] = {s.cells[0], s.cells[1], s.cells[2]};
            Scene scene(cells, s.voxel);
            scene.Install(scratch);
            scratch.nodes.clear();
            ApplyRunSettings(scratch, s);
            std::vector<std::string> changed;
            for (const auto& setting : opt_.settings) {
                // Named, not bound: a lambda below takes the name.
                const std::string& name = setting.first;
                const std::string& value = setting.second;
                const tooloptions::SettingRow* row = tooloptions::FindSetting(name);
                const double was = row->get(scratch);
                tooloptions::ApplySetting(scratch, name, value);
                if (row->get(scratch) != was) changed.push_back(name + "=" + value + " (was " + ShortValue(*row, was) + ")");
                auto& list = s.settings;
                list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.first == name; }),
                           list.end());
                list.emplace_back(name, value);
            }
            if (opt_.skipGiven && opt_.skip != s.skip) {
                changed.push_back("--skip " + SkipText(opt_.skip) + " (was " + SkipText(s.skip) + ")");
                s.skip = opt_.skip;
            }
            if (const std::string fault = tooloptions::SettingListFault(s.settings, tooloptions::SettingBase::SimScene);
                !fault.empty())
                return Refuse(bad_, fault);
            if (!changed.empty()) {
                std::string line = "settings that differ from " + Narrow(sourcePath_) +
                                   ", applied from the resume point on: ";
                for (size_t i = 0; i < changed.size(); ++i) line += (i ? ", " : "") + changed[i];
                p_.notices.push_back(line);
            }
        }
        return 0;
    }

    static std::string ShortValue(const tooloptions::SettingRow& row, double v)
    {
        if (row.isFloat) return ShortFloat(static_cast<float>(v));
        char text[32];
        std::snprintf(text, sizeof text, "%.0f", v);
        return text;
    }

    int Frames()
    {
        p_.first = opt_.first;
        p_.last = opt_.last;
        if (opt_.mode == MODE_FROM_SNAPSHOT) return RefuseWritingTheFileReadFirst();
        if (!IsResumeMode(opt_.mode) || !p_.resume.read) return 0;
        const int after = p_.resume.frame;
        p_.first = after + 1;
        if (opt_.snapshotAt != INT_MIN && opt_.snapshotAt < p_.first)
            return Refuse(bad_, "--snapshot-at " + std::to_string(opt_.snapshotAt) + " lies before frame " +
                                    std::to_string(p_.first) + ", the first the run simulates (it resumes after frame " +
                                    std::to_string(after) + " of " + Narrow(p_.resumeFile) + ")");
        if (p_.first > p_.last) return 0;  // the start asks for a later end frame

        // The run's frames: what they replace, and what stays of an earlier run after them.
        std::vector<int> replaced, later;
        for (int f : p_.writtenFrames) {
            if (f >= p_.first && f <= p_.last) replaced.push_back(f);
            if (f > p_.last) later.push_back(f);
        }
        if (const int r = RefuseWritingTheFileReadFirst()) return r;
        const bool snapshotReplaced = opt_.snapshotAt != INT_MIN && SameFile(p_.snapshot, p_.resumeFile);
        if (replaced.empty() && later.empty() && !snapshotReplaced && opt_.first == p_.first) return 0;
        std::string line = "the run resumes after frame " + std::to_string(after) + " and simulates " +
                           (p_.first == p_.last ? "frame " + std::to_string(p_.first)
                                                : "frames " + std::to_string(p_.first) + " to " +
                                                      std::to_string(p_.last));
        if (!replaced.empty()) line += "; it replaces " + FrameRange(p_.written, replaced.front(), replaced.back());
        if (!later.empty())
            line += "; " + FrameRange(p_.written, later.front(), later.back()) +
                    (later.size() == 1 ? " stays" : " stay") + " from an earlier run";
        if (snapshotReplaced)
            line += "; the snapshot " + Narrow(p_.snapshot) + " it resumes from is replaced after frame " +
                    std::to_string(opt_.snapshotAt);
        p_.notices.push_back(line);
        return 0;
    }

    /// The file gone on from is read; a frame written over it would leave nothing to
    /// go on from again.
    int RefuseWritingTheFileReadFirst()
    {
        for (int f : p_.writtenFrames) {
            if (f < p_.first || f > p_.last) continue;
            if (SameFile(MakeOutputName(p_.written, f), p_.resumeFile))
                return Refuse(bad_, Narrow(p_.resumeFile) + " is frame " + std::to_string(f) +
                                        " of the run, which would replace it");
        }
        return 0;
    }

    /// What the run writes may not be what it reads, nor a finished cache (a new run
    /// without --yes), nor something that cannot be written.
    int Collisions()
    {
        if (IsDetailMode(opt_.mode)) {
            if (const int r = DetailCollisions()) return r;
        }
        // Something in the way at the snapshot's or the record's own name (a folder, a
        // pipe) is found now, not after every frame was simulated; a missing folder is
        // made by the start, whose output check names any other fault of the folder.
        if (opt_.snapshotAt != INT_MIN && Exists(p_.snapshot)) {
            const std::wstring cause = WriteCause(p_.snapshot);
            if (!cause.empty()) return Refuse(failed_, "cannot write the snapshot " + Narrow(p_.snapshot) + ": " + Narrow(cause));
        }
        if (Exists(p_.record)) {
            if (const std::wstring cause = WriteCause(p_.record); !cause.empty())
                return Refuse(failed_, "cannot write the run record " + Narrow(p_.record) + ": " + Narrow(cause));
        }
        if (IsNewRunMode(opt_.mode) && !opt_.yes) {
            std::wstring first;
            for (int f : p_.writtenFrames)
                if (f >= p_.first && f <= p_.last) {
                    first = MakeOutputName(p_.written, f);
                    break;
                }
            if (first.empty() && opt_.snapshotAt != INT_MIN && Exists(p_.snapshot)) first = p_.snapshot;
            // The record of another run (another grid, other settings) is theirs too.
            if (first.empty() && Exists(p_.record) && (!p_.hasRecord || !(p_.existingRecord == p_.setup)))
                first = p_.record;
            if (!first.empty())
                return Refuse(failed_, Narrow(first) + " already exists; a new run replaces a cache only with --yes");
        }
        return 0;
    }

    int DetailCollisions()
    {
        if (ResolvedFolderAndName(MakeOutputName(p_.written, opt_.first)) ==
            ResolvedFolderAndName(MakeOutputName(p_.out, opt_.first)))
            return Refuse(bad_, "--detail-out " + opt_.detailOut + " names the frames of --out " + opt_.out +
                                    ", which the detail run reads");
        // The snapshot is named without the frames' ending: a detail cache of the base's
        // name (e/o_.kvc and e/o_.vdb) would take the base's.
        if (ResolvedFolderAndName(p_.snapshot) == ResolvedFolderAndName(SnapshotBeside(p_.out)))
            return Refuse(bad_, "--detail-out " + opt_.detailOut + " and --out " + opt_.out +
                                    " would share the snapshot " + Narrow(p_.snapshot) +
                                    ": give the detail cache a name of its own");
        // The names differ, but a link may still make one file of both.
        std::set<std::pair<dev_t, ino_t>> read;
        for (int frame : p_.baseFrames) {
            if (frame < std::max(opt_.first, 1) - 1 || frame > opt_.last) continue;
            struct stat st {};
            if (stat(Narrow(MakeOutputName(p_.out, frame)).c_str(), &st) == 0) read.insert({st.st_dev, st.st_ino});
        }
        std::vector<std::wstring> writes;
        for (int frame : p_.writtenFrames)
            if (frame >= opt_.first && frame <= opt_.last) writes.push_back(MakeOutputName(p_.written, frame));
        if (opt_.snapshotAt != INT_MIN) writes.push_back(p_.snapshot);
        for (const std::wstring& w : writes) {
            struct stat st {};
            if (stat(Narrow(w).c_str(), &st) == 0 && read.count({st.st_dev, st.st_ino}) != 0)
                return Refuse(bad_, Narrow(w) + " is a frame of --out " + opt_.out + ", which the detail run reads");
        }
        return 0;
    }

    const SimOptions& opt_;
    SimRunPlan& p_;
    const int bad_, failed_;
    std::wstring sourcePath_;
    RunRecord source_;
    bool haveSource_ = false;
    bool keptOptions_ = false;
};

}  // namespace

int MakeSimRunPlan(const SimOptions& opt, SimRunPlan* plan, int exitBadCommand, int exitFailed)
{
    *plan = SimRunPlan{};
    return Planner(opt, *plan, exitBadCommand, exitFailed).Make();
}

}  // namespace simscene
