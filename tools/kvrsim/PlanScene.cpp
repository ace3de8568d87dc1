// What a kvrsim run is built with (see Planner.h): its grid, settings and step threads,
// from its files, its record and its command.
#include "tools/kvrsim/Planner.h"

namespace simscene::planning {

int Planner::Grid()
{
    RunRecord& s = p_.setup;
    if (opt_.mode == MODE_START) {
        std::copy(opt_.cells, opt_.cells + 3, s.cells);
        s.voxel = opt_.voxel;
        return 0;
    }
    std::string told;  // where the grid came from, for the line that says it
    if (opt_.mode == MODE_WAVELET_START) {
        // A new detail run is simulated over the base run's container.
        const FileGrid base = BaseFrameGrid(&told);
        if (haveBase_) {
            if (base.read && (!std::equal(base.cells, base.cells + 3, base_.cells) ||
                              !SameFloat(base.voxel, base_.voxel)))
                return Refuse(bad_, Narrow(basePath_) + " records " + GridText(base_.cells, base_.voxel) +
                                        ", but the base frame " + told + " holds " +
                                        GridText(base.cells, base.voxel) + ": the record is not of these frames");
            std::copy(base_.cells, base_.cells + 3, s.cells);
            s.voxel = base_.voxel;
        } else {
            if (!base.read) return KeepOptions();
            std::copy(base.cells, base.cells + 3, s.cells);
            s.voxel = base.voxel;
        }
        s.factor = opt_.factor;
    } else if (haveSource_) {
        std::copy(source_.cells, source_.cells + 3, s.cells);
        s.voxel = source_.voxel;
        s.factor = source_.factor;
        if (opt_.mode == MODE_WAVELET_CONTINUE) {
            const FileGrid base = BaseFrameGrid(&told);
            if (base.read && (!std::equal(base.cells, base.cells + 3, s.cells) || !SameFloat(base.voxel, s.voxel)))
                return Refuse(bad_, Narrow(sourcePath_) + " records a base grid of " + GridText(s.cells, s.voxel) +
                                        ", but the base frame " + told + " holds " +
                                        GridText(base.cells, base.voxel) + ": they are of different runs");
            // Within the tolerance the files' own value is the one the run was made with.
            if (base.read) s.voxel = base.voxel;
        }
    } else if (opt_.mode == MODE_CONTINUE || opt_.mode == MODE_FROM_SNAPSHOT) {
        if (!p_.resume.read) return KeepOptions();  // the start names the file and the cause
        std::copy(p_.resume.cells, p_.resume.cells + 3, s.cells);
        s.voxel = p_.resume.voxel;
        told = Narrow(p_.resumeFile);
        p_.gridChecked = true;
    } else {
        // detail-continue without a record: the base frames and the snapshot.
        const FileGrid base = BaseFrameGrid(&told);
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
            s.cells[a] = base.read ? base.cells[a]
                                   : static_cast<int>(std::floor(double(p_.resume.size[a]) / double(s.voxel) + 0.5));
        told = Narrow(p_.resumeFile) + (base.read ? " and " + told : std::string());
    }

    // The file gone on from must be of this run's grid, counted as its header counts.
    if (p_.resume.read && row_->goesOnFromFile) {
        int fine[3];
        FineCells(s.cells, s.factor, fine);
        const float fineVoxel = s.voxel / s.factor;
        if (!std::equal(fine, fine + 3, p_.resume.cells) || !SameFloat(fineVoxel, p_.resume.voxel)) {
            const std::string whose = haveSource_ ? "the run recorded in " + Narrow(sourcePath_) : told;
            return Refuse(bad_, Narrow(p_.resumeFile) + " holds " + GridText(p_.resume.cells, p_.resume.voxel) +
                                    ", but " + whose + " has " + GridText(fine, fineVoxel) +
                                    ": it is another run's");
        }
        // A record that agrees with the file within the tolerance gives way to it: the
        // file's voxel size is the one the loaded state was simulated with.
        if (s.factor == 1.0f) s.voxel = p_.resume.voxel;
        p_.gridChecked = true;
    }

    // Options given again must agree with what the files hold.
    const std::string from = haveSource_                                 ? Narrow(sourcePath_)
                             : haveBase_ && opt_.mode == MODE_WAVELET_START ? Narrow(basePath_)
                                                                           : told;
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
    told_ = told;
    return 0;
}

/// Nothing to take the grid from: the options stand, and the start says why.
int Planner::KeepOptions()
{
    std::copy(opt_.cells, opt_.cells + 3, p_.setup.cells);
    p_.setup.voxel = opt_.voxel;
    if (row_->detail) p_.setup.factor = opt_.factor;
    keptOptions_ = true;
    return 0;
}

/// The header of the base frame a detail run reads first: the first at or after its
/// first frame (a detail run may start before the base run), else the last before.
FileGrid Planner::BaseFrameGrid(std::string* name)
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

/// An object holding the run's scene settings and then `settings`, as the run will
/// hold them (its nodes left out), to read a setting's value from.
std::unique_ptr<SmokeDynamicsMem> Planner::SceneWith(const tooloptions::SettingList& settings) const
{
    auto o = std::make_unique<SmokeDynamicsMem>();
    Scene scene(p_.setup.cells, p_.setup.voxel);
    scene.Install(*o);
    o->nodes.clear();
    for (const auto& [name, value] : settings) tooloptions::ApplySetting(*o, name, value);
    return o;
}

/// The command line's settings over `state`; the names of those that change it.
std::vector<std::string> Planner::Overlay(RunState& state)
{
    const auto object = SceneWith(state.settings);
    SmokeDynamicsMem& scratch = *object;
    std::vector<std::string> changed;
    for (const auto& setting : opt_.settings) {
        // Named, not bound: a lambda below takes the name.
        const std::string& name = setting.first;
        const std::string& value = setting.second;
        const tooloptions::SettingRow* row = tooloptions::FindSetting(name);
        const double was = row->get(scratch);
        tooloptions::ApplySetting(scratch, name, value);
        // A setting given at the value in force changes nothing, and is not recorded.
        if (row->get(scratch) == was) continue;
        changed.push_back(name + "=" + value + " (was " + ShortValue(*row, was) + ")");
        auto& list = state.settings;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.first == name; }),
                   list.end());
        list.emplace_back(name, value);
    }
    if (opt_.skipGiven && opt_.skip != state.skip) {
        changed.push_back("--skip " + SkipText(opt_.skip) + " (was " + SkipText(state.skip) + ")");
        state.skip = opt_.skip;
    }
    return changed;
}

/// The settings and threads: the recorded ones in force where the run goes on, then
/// the command line's; those that change a recorded value are named.
int Planner::Settings()
{
    RunRecord& s = p_.setup;
    RunState state{opt_.skip, opt_.settings, 0};
    std::string inheritedFrom;
    std::vector<std::string> changed;
    if (!keptOptions_ && haveSource_) {
        resumeAt_ = p_.resume.read ? p_.resume.frame : opt_.first - 1;
        was_ = StateAt(source_, resumeAt_);
        state = was_;
        changed = Overlay(state);
        inheritedFrom = Narrow(sourcePath_);
    } else if (!keptOptions_ && haveBase_ && opt_.mode == MODE_WAVELET_START) {
        // A finer pass of a run is expected to look like it: its settings, unless given.
        state = StateAt(base_, opt_.first);
        state.threads = 0;
        const RunState recorded = state;
        Overlay(state);
        std::string taken;
        for (const auto& setting : recorded.settings) {
            const std::string& name = setting.first;  // named, not bound: the lambda takes it
            if (std::none_of(opt_.settings.begin(), opt_.settings.end(),
                             [&](const auto& given) { return given.first == name; }))
                taken += (taken.empty() ? "" : ", ") + name + "=" + setting.second;
        }
        if (!opt_.skipGiven && recorded.skip != 0) taken += (taken.empty() ? "skip " : "; skip ") + SkipText(recorded.skip);
        if (!taken.empty())
            p_.notices.push_back("the detail run takes the base run's settings from " + Narrow(basePath_) + ": " +
                                 taken);
    }
    if (const std::string fault = tooloptions::SettingListFault(state.settings, tooloptions::SettingBase::SimScene);
        !fault.empty()) {
        const std::string record = haveSource_ ? Narrow(sourcePath_) : Narrow(basePath_);
        return Refuse(bad_, fault + " (the other setting is in " + record + ")");
    }

    // What the loaded file fixes cannot be changed by a setting.
    if (p_.resume.read && row_->goesOnFromFile && !keptOptions_) {
        const auto object = SceneWith(state.settings);
        const SmokeDynamicsMem& scratch = *object;
        if ((scratch.adaptive != 0) != (p_.resume.adaptive != 0)) {
            const bool given = std::any_of(opt_.settings.begin(), opt_.settings.end(),
                                           [](const auto& e) { return e.first == "adaptive"; });
            const std::string grid = p_.resume.adaptive ? "an adaptive grid" : "a fixed grid";
            if (given)
                return Refuse(bad_, "--set adaptive=" + std::to_string(int(scratch.adaptive)) + " differs from " +
                                        Narrow(p_.resumeFile) + ", which holds " + grid +
                                        ": a run that goes on keeps the grid of the file it loads");
            // Without a record the value is the scene's own, not a record's.
            if (!haveSource_)
                return Refuse(bad_, "the scene's adaptive=" + std::to_string(int(scratch.adaptive)) + " differs from " +
                                        Narrow(p_.resumeFile) + ", which holds " + grid + ": give --set adaptive=" +
                                        std::to_string(p_.resume.adaptive ? 1 : 0));
            return Refuse(bad_, Narrow(sourcePath_) + " gives adaptive=" + std::to_string(int(scratch.adaptive)) +
                                    ", but " + Narrow(p_.resumeFile) + " holds " + grid + ": it is another run's");
        }
    }

    // Threads: a step's result depends on their count, so a run that goes on keeps
    // the count its record holds unless told otherwise.
    std::string threadsLine;
    if (opt_.threads > 0) {
        p_.threads = opt_.threads;
        if (haveSource_ && was_.threads > 0 && was_.threads != opt_.threads)
            threadsLine = "--threads " + std::to_string(opt_.threads) + " differs from the " +
                          std::to_string(was_.threads) + " step threads recorded in " + Narrow(sourcePath_) +
                          ": the frames from here on will differ from a run on " + std::to_string(was_.threads) +
                          " threads";
    } else if (haveSource_ && was_.threads > 0) {
        p_.threads = was_.threads;
    } else if (Again() && p_.files.own.threads > 0) {
        // Given again, a new run keeps the count it began with, whatever this machine has.
        p_.threads = StateAt(p_.files.own, p_.first).threads;
    } else {
        p_.threads = DefaultThreads();
        if (row_->goesOnFromFile && !haveSource_ && p_.resume.read)
            threadsLine = "no run record says on how many step threads " + Narrow(p_.resumeFile) +
                          " was made: the run goes on on " + std::to_string(p_.threads) +
                          (p_.threads == 1 ? " thread" : " threads") +
                          " (this machine's), and its frames are the original run's only if it ran on as many "
                          "(--threads sets the count)";
    }
    state.threads = p_.threads;
    s.skip = state.skip;
    s.settings = state.settings;
    s.threads = state.threads;
    now_ = state;

    if (haveSource_ && !keptOptions_) {
        // Said when the record gave something the command line did not.
        bool took = !opt_.sizeGiven || (!opt_.voxelGiven && s.voxel != 1.0f) ||
                    (opt_.mode == MODE_WAVELET_CONTINUE && !opt_.factorGiven) || (!opt_.skipGiven && s.skip != 0) ||
                    opt_.threads == 0;
        for (const auto& recorded : s.settings)
            took = took || std::none_of(opt_.settings.begin(), opt_.settings.end(),
                                        [&](const auto& given) { return given.first == recorded.first; });
        if (took) {
            const std::string settings = SettingsText(was_);
            p_.notices.push_back("the run goes on as recorded in " + Narrow(sourcePath_) + " for frame " +
                                 std::to_string(resumeAt_) + ": " + GridText(s.cells, s.voxel) +
                                 (row_->detail ? ", factor " + ShortFloat(s.factor) : std::string()) +
                                 (settings.empty() ? "" : "; " + settings) +
                                 (was_.threads > 0 ? "; " + std::to_string(was_.threads) +
                                                         (was_.threads == 1 ? " thread" : " threads")
                                                   : std::string()));
        }
        if (!changed.empty()) {
            // A go-on that keeps what the record holds for its frames changes nothing of it.
            const bool listed = sourcePath_ == p_.record && HoldsAsListed(opt_.last);
            std::string line = listed ? "settings applied from frame " + std::to_string(FirstSimulated()) +
                                            " on, as " + Narrow(sourcePath_) + " holds them there: "
                                      : "settings that differ from " + Narrow(sourcePath_) + ", applied from frame " +
                                            std::to_string(FirstSimulated()) + " on: ";
            for (size_t i = 0; i < changed.size(); ++i) line += (i ? ", " : "") + changed[i];
            p_.notices.push_back(line);
        }
    } else if (!keptOptions_ && opt_.mode == MODE_WAVELET_START && !told_.empty()) {
        const std::string what = GridText(s.cells, s.voxel) + ", factor " + ShortFloat(s.factor);
        if (haveBase_) {
            if (!opt_.sizeGiven || (!opt_.voxelGiven && s.voxel != 1.0f))
                p_.notices.insert(p_.notices.begin(), "the detail run's grid was taken from the base run's record " +
                                                          Narrow(basePath_) + ": " + what);
        } else {
            p_.notices.insert(p_.notices.begin(), "no run record " + Narrow(basePath_) +
                                                      ": the grid was taken from " + told_ + ", " + what);
        }
    } else if (!keptOptions_ && !told_.empty() && row_->goesOnFromFile) {
        p_.notices.push_back("no run record " + Narrow(sourcePath_) + ": the grid was taken from " + told_ + ", " +
                             GridText(s.cells, s.voxel) +
                             (row_->detail ? ", factor " + ShortFloat(s.factor) : std::string()) +
                             "; the settings are the scene's and those given (--yes)");
    }
    if (!threadsLine.empty()) p_.notices.push_back(threadsLine);
    return 0;
}

std::string Planner::ShortValue(const tooloptions::SettingRow& row, double v)
{
    if (row.isFloat) return ShortFloat(static_cast<float>(v));
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", v);
    return text;
}

}  // namespace simscene::planning
