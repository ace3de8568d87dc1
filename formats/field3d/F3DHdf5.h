// Small HDF5 helpers of the Field3D code: owned ids, the silenced error stack, filter
// registration and checked attribute reading and writing.
//
// Nothing read from a file is trusted: an attribute is read only after its class, rank
// and element count were checked, and strings are capped.
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace f3d {

/// An HDF5 id closed by its own close function when it goes.
class Hid {
public:
    using Closer = herr_t (*)(hid_t);
    Hid() = default;
    Hid(hid_t id, Closer close) : id_(id), close_(close) {}
    ~Hid() { Close(); }
    Hid(Hid&& o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = -1; }
    Hid& operator=(Hid&& o) noexcept
    {
        if (this != &o) {
            Close();
            id_ = o.id_;
            close_ = o.close_;
            o.id_ = -1;
        }
        return *this;
    }
    Hid(const Hid&) = delete;
    Hid& operator=(const Hid&) = delete;

    hid_t get() const { return id_; }
    bool valid() const { return id_ >= 0; }
    explicit operator bool() const { return id_ >= 0; }
    /// Closes now; false when the close failed.
    bool Close()
    {
        bool ok = true;
        if (id_ >= 0 && close_) ok = close_(id_) >= 0;
        id_ = -1;
        return ok;
    }

private:
    hid_t id_ = -1;
    Closer close_ = nullptr;
};

inline Hid Group(hid_t id) { return Hid(id, H5Gclose); }
inline Hid Dataset(hid_t id) { return Hid(id, H5Dclose); }
inline Hid Space(hid_t id) { return Hid(id, H5Sclose); }
inline Hid Type(hid_t id) { return Hid(id, H5Tclose); }
inline Hid Attr(hid_t id) { return Hid(id, H5Aclose); }
inline Hid Plist(hid_t id) { return Hid(id, H5Pclose); }
inline Hid File(hid_t id) { return Hid(id, H5Fclose); }

/// Switches HDF5's automatic error printing off on this thread for its lifetime and
/// restores what was there before. The saved handler is this object's own.
class SilentErrors {
public:
    SilentErrors();
    ~SilentErrors();
    SilentErrors(const SilentErrors&) = delete;
    SilentErrors& operator=(const SilentErrors&) = delete;

private:
    H5E_auto2_t func_ = nullptr;
    void* data_ = nullptr;
    bool saved_ = false;
};

/// Keeps HDF5 from tearing itself down when the process exits; has an effect only
/// before HDF5's first call in the process. A failed open of a damaged file can leave
/// objects inside HDF5 that it can never close, and its teardown then prints a list of
/// its packages to stderr after the program's last line. Every file the readers and
/// the writer open is closed before they return, so nothing is left to flush.
void SkipHdf5TeardownAtExit();

/// Makes filter 641 available once per process: registers our class only when HDF5
/// has none for 641 yet (a host's or the plugin loader's registration is kept), and
/// never unregisters it. False when the filter cannot be had.
bool EnsureKvrRleFilter();

/// Helper threads beside the calling one for coding `chunks` chunks of a layer of
/// `values` values: none for small layers, else up to 7 (one per further chunk).
size_t ChunkHelpers(uint64_t values, uint64_t chunks);

/// Status codes of the Field3D code.
enum Status : int {
    kOk = 0,
    kReadFailure = 5,
    kNoMemory = 12,
    kBadRequest = 22,
    kBadWindow = 34,
    kInvalidObject = 120,
    kBadVersion = 123,
    kUnsupported = 124,
    kAttributeMissing = 126,
};

/// Longest string attribute read.
inline constexpr size_t kMaxStringAttribute = 4096;

/// Whether loc has an attribute of that name (errors read as no).
bool HasAttribute(hid_t loc, const char* name);

/// Whether a stored number type is one of HDF5's standard integers or IEEE floats (either
/// byte order): HDF5 converts from any type its header describes, and one whose bit
/// fields do not fit its size makes the conversion write through a null pointer.
bool IsStandardNumberType(hid_t type);

/// Reads exactly `count` numbers of a number attribute (integer or float class, scalar
/// or one-dimensional) converted to int32, float or double. kOk, kAttributeMissing, or
/// kUnsupported for a wrong class or shape or a failed read.
int ReadInts(hid_t loc, const char* name, int32_t* out, size_t count);
int ReadFloats(hid_t loc, const char* name, float* out, size_t count);
int ReadDoubles(hid_t loc, const char* name, double* out, size_t count);

/// Reads a string attribute (fixed or variable length, one element), cut at its first
/// zero and at kMaxStringAttribute bytes. kOk, kAttributeMissing or kUnsupported.
int ReadString(hid_t loc, const char* name, std::string& out);

/// Attribute writers of the own layout: numbers in a one-dimensional space of `count`
/// elements; strings in a scalar space with a string type of exactly the text's length.
bool WriteInts(hid_t loc, const char* name, const int32_t* values, size_t count);
bool WriteFloats(hid_t loc, const char* name, const float* values, size_t count);
bool WriteString(hid_t loc, const char* name, const char* text);
/// A 4x4 double matrix in a {4, 4} space.
bool WriteMatrix(hid_t loc, const char* name, const double* values16);

/// Checks that a dataset about to be read as `values` elements keeps its values in this
/// file and holds them: no external storage, no virtual layout, a chunk shape of the
/// dataset's rank with no dimension 0 or above the dataset's, every chunk of a chunked
/// dataset stored, and allocated storage of the whole size for a contiguous or compact
/// one. HDF5 would otherwise follow external files, or hand out fill values for a window
/// the file never stored, at the size the file claims. kOk, kUnsupported (storage kinds
/// we never read), kReadFailure (missing data).
int CheckDatasetStorage(hid_t dataset, uint64_t values);

/// The decoded byte count of the dataset's chunks when filter 641 decodes them, for the
/// filter to insist on; 0 when it cannot be known (not chunked, not our filter, a
/// size-changing filter before ours).
uint64_t KvrRleChunkBytes(hid_t dataset);

/// Opens a group (errors silenced); an invalid Hid when it is not there.
Hid OpenGroup(hid_t loc, const char* name);
/// What name in loc leads to: no link, a link that is not a hard one (never followed), a
/// hard link to an object HDF5 cannot tell (its header does not say what it is), a group,
/// a data set, another object, or an object whose header is damaged (lies partly outside
/// the file), which is damage to report, unlike a link that is not there, as is a lookup
/// HDF5 cannot finish. HDF5 never loads a damaged header. Readers that do not know what a
/// file should hold take all but a group or data set for nothing there.
enum class HardLink { Absent, NotHard, Unknown, Group, Dataset, Other, Damaged };
HardLink HardLinkOf(hid_t loc, const char* name);
/// Whether name is a hard link to a group inside loc.
bool IsHardGroupLink(hid_t loc, const char* name);
/// Whether every link a group's own table lists is found again by its name, and no name
/// is listed twice. Lookups go through the group's index (the B-tree of a group of the
/// earliest format, whose keys a listing never reads): a damaged key makes a lookup miss
/// a link that is there, and a name changed into another's hides one of the two, either
/// of which a reader would take for one that is absent.
bool LinksFindable(hid_t group);

/// Opens a file to read after checking what HDF5 loads on opening it
/// (FileHeadersSound); an invalid Hid when either fails.
Hid OpenFileToRead(const char* path);

}  // namespace f3d
