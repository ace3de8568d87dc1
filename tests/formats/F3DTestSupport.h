// Shared pieces of the Field3D tests: a temporary folder, the independent readers
// (Debian's own python3 with h5py, h5dump) run with our filter plugin, and frame
// comparisons.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"
#include "support/RunProgram.h"

namespace f3dtest {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "kvr-f3d-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    std::wstring W(const std::string& name) const { return WidenBytes(*this / name); }
    const fs::path& Path() const { return path_; }
    /// Names of the files in the folder.
    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    fs::path path_;
};

/// Runs a Python script with Debian's own interpreter (h5py), the plugin on its path.
inline RunResult RunPython(const std::string& script, const std::vector<std::string>& args = {})
{
    std::vector<std::string> all = {std::string("HDF5_PLUGIN_PATH=") + KVRRLE_PLUGIN_DIR, "/usr/bin/python3", "-c",
                                    script};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram("/usr/bin/env", all);
}

/// Runs h5dump with the plugin on its path.
inline RunResult RunH5Dump(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {std::string("HDF5_PLUGIN_PATH=") + KVRRLE_PLUGIN_DIR, "/usr/bin/h5dump"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram("/usr/bin/env", all);
}

inline float MaxAbs(const float* v, int64_t n)
{
    float m = 0.0f;
    for (int64_t i = 0; i < n; ++i) m = std::max(m, std::fabs(v[i]));
    return m;
}

/// Each value of b within half a quantisation step of a (scale largest / range),
/// negatives cleared when clearNegative.
inline void ExpectQuantised(const float* a, const float* b, int64_t n, float range, bool clearNegative,
                            const char* what)
{
    ASSERT_NE(a, nullptr) << what;
    ASSERT_NE(b, nullptr) << what;
    const float step = MaxAbs(a, n) / range;
    int bad = 0;
    for (int64_t i = 0; i < n && bad < 5; ++i) {
        const float want = clearNegative && a[i] < 0.0f ? 0.0f : a[i];
        if (std::fabs(b[i] - want) > step * 0.5f + std::fabs(want) * 1e-6f + 1e-30f) {
            ADD_FAILURE() << what << " cell " << i << ": " << b[i] << " vs " << want;
            ++bad;
        }
    }
}

}  // namespace f3dtest
