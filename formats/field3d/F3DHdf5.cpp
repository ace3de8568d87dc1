/*
 * Wraps the HDF5 calls that the Field3D reader and writer make, checking the file's structures
 * before HDF5 decodes them. Reads start at OpenFileToRead, which vets the file headers, then go
 * through OpenGroup, which opens only hard links to groups whose object header checks out.
 * Attribute reads confirm a standard number or string type, rank 0 or 1 and the expected element
 * count before H5Aread. CheckDatasetStorage and KvrRleChunkBytes vet a dataset's layout, chunks
 * and filter before its values are read. SilentErrors turns HDF5's automatic error printing off
 * for a scope, so failing probes stay quiet.
 */
#include "formats/field3d/F3DHdf5.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "formats/field3d/F3DHeaderCheck.h"
#include "formats/field3d/KvrRleFilter.h"
#include "formats/field3d/KvrRleSetLocal.h"
#include "platform/Processors.h"

namespace f3d {

// Saves the default stack's automatic error handler and installs none; saved_ records whether the
// save worked, so the destructor restores only a handler it actually captured.
SilentErrors::SilentErrors()
{
    saved_ = H5Eget_auto2(H5E_DEFAULT, &func_, &data_) >= 0;
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

SilentErrors::~SilentErrors()
{
    if (saved_) H5Eset_auto2(H5E_DEFAULT, func_, data_);
}

void SkipHdf5TeardownAtExit()
{
    // Refused (harmlessly) when asked twice; once HDF5 runs, its teardown is registered.
    H5dont_atexit();
}

// Registers the filter at most once per process, and only when HDF5 does not already know the id.
// The availability check after call_once runs on every call, so a registration that failed answers
// false each time and is never retried.
bool EnsureKvrRleFilter()
{
    static std::once_flag once;
    std::call_once(once, [] {
        SilentErrors quiet;
        if (H5Zfilter_avail(kKvrRleFilterId) > 0) return;
        // Class version, filter id, encoder and decoder both present, the name, no can-apply
        // callback, KvrRleSetLocal as the set-local callback, then the filter function.
        static const H5Z_class2_t kClass = {
            H5Z_CLASS_T_VERS, static_cast<H5Z_filter_t>(kKvrRleFilterId), 1, 1, kKvrRleFilterName, nullptr, KvrRleSetLocal,
            _H5Z_filter_kvr};
        H5Zregister(&kClass);
    });
    SilentErrors quiet;
    return H5Zfilter_avail(kKvrRleFilterId) > 0;
}

// Returns threads - 1, the helpers besides the calling thread: none below 2^18 values or with
// fewer than two chunks, otherwise min(chunks, 8, processors) - 1. Example: 1,000,000 values in 5
// chunks on 16 processors gives min(5, 8, 16) - 1 = 4.
size_t ChunkHelpers(uint64_t values, uint64_t chunks)
{
    constexpr uint64_t kParallelValues = uint64_t{1} << 18;
    constexpr uint64_t kMaxThreads = 8;
    if (values < kParallelValues || chunks < 2) return 0;
    // The max with 1 keeps a processor count of zero or less from making threads zero and the
    // subtraction wrap.
    const uint64_t threads = std::min({chunks, kMaxThreads, static_cast<uint64_t>(std::max(ProcessorCount(), 1))});
    return static_cast<size_t>(threads - 1);
}

bool HasAttribute(hid_t loc, const char* name)
{
    // HDF5 decodes every attribute message of the object to answer: a damaged one is
    // never handed to it.
    return AttributeMessagesSound(loc) && H5Aexists(loc, name) > 0;
}

// Accepts only the twenty fixed standard integer and IEEE float types in either byte order;
// compound, array, string and custom number types are refused before a read would convert them.
bool IsStandardNumberType(hid_t type)
{
    static const hid_t* const kTypes[] = {
        &H5T_STD_I8LE_g,  &H5T_STD_I8BE_g,  &H5T_STD_U8LE_g,  &H5T_STD_U8BE_g,  &H5T_STD_I16LE_g,
        &H5T_STD_I16BE_g, &H5T_STD_U16LE_g, &H5T_STD_U16BE_g, &H5T_STD_I32LE_g, &H5T_STD_I32BE_g,
        &H5T_STD_U32LE_g, &H5T_STD_U32BE_g, &H5T_STD_I64LE_g, &H5T_STD_I64BE_g, &H5T_STD_U64LE_g,
        &H5T_STD_U64BE_g, &H5T_IEEE_F32LE_g, &H5T_IEEE_F32BE_g, &H5T_IEEE_F64LE_g, &H5T_IEEE_F64BE_g};
    if (H5open() < 0) return false;  // the ids above are set when the library opens
    for (const hid_t* t : kTypes)
        if (H5Tequal(type, *t) > 0) return true;
    return false;
}

namespace {

/// Opens a number attribute after checking its class and that it holds `count` elements.
int OpenNumberAttribute(hid_t loc, const char* name, size_t count, Hid& attr)
{
    // A damaged object answers kUnsupported rather than kAttributeMissing, so it is not mistaken
    // for one without the attribute.
    if (!AttributeMessagesSound(loc)) return kUnsupported;
    if (!HasAttribute(loc, name)) return kAttributeMissing;
    attr = Attr(H5Aopen(loc, name, H5P_DEFAULT));
    if (!attr) return kUnsupported;
    Hid type = Type(H5Aget_type(attr.get()));
    if (!type) return kUnsupported;
    if (!IsStandardNumberType(type.get())) return kUnsupported;
    Hid space = Space(H5Aget_space(attr.get()));
    if (!space) return kUnsupported;
    const int rank = H5Sget_simple_extent_ndims(space.get());
    // A scalar holds one point, so a count of 1 accepts both a scalar and a one-element list; the
    // point count must equal count exactly, so a three-element attribute read as 1 value fails.
    if (rank < 0 || rank > 1) return kUnsupported;
    const hssize_t points = H5Sget_simple_extent_npoints(space.get());
    if (points < 0 || static_cast<size_t>(points) != count) return kUnsupported;
    return kOk;
}

template <class T>
int ReadNumbers(hid_t loc, const char* name, T* out, size_t count, hid_t memType)
{
    Hid attr;
    if (const int status = OpenNumberAttribute(loc, name, count, attr)) return status;
    // The values are read into a temporary and copied out only on success, so out keeps its old
    // contents on any failure; for example, a Version default of 3 survives.
    std::vector<T> values(count);
    if (H5Aread(attr.get(), memType, values.data()) < 0) return kUnsupported;
    std::memcpy(out, values.data(), count * sizeof(T));
    return kOk;
}

// Writes count values as a one-dimensional attribute whose file type equals the memory type, so
// the write converts nothing; success also needs both explicit closes to succeed.
bool WriteNumbers(hid_t loc, const char* name, hid_t type, const void* values, size_t count)
{
    const hsize_t dims[1] = {count};
    Hid space = Space(H5Screate_simple(1, dims, nullptr));
    if (!space) return false;
    Hid attr = Attr(H5Acreate2(loc, name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT));
    if (!attr) return false;
    if (H5Awrite(attr.get(), type, values) < 0) return false;
    return attr.Close() && space.Close();
}

}  // namespace

int ReadInts(hid_t loc, const char* name, int32_t* out, size_t count)
{
    return ReadNumbers(loc, name, out, count, H5T_NATIVE_INT32);
}

int ReadFloats(hid_t loc, const char* name, float* out, size_t count)
{
    return ReadNumbers(loc, name, out, count, H5T_NATIVE_FLOAT);
}

int ReadDoubles(hid_t loc, const char* name, double* out, size_t count)
{
    return ReadNumbers(loc, name, out, count, H5T_NATIVE_DOUBLE);
}

// Takes one string, stored as a scalar or a one-element list, of fixed or variable length; out is
// left empty on every failure. Text longer than kMaxStringAttribute is cut when variable and
// refused when fixed.
int ReadString(hid_t loc, const char* name, std::string& out)
{
    out.clear();
    if (!AttributeMessagesSound(loc)) return kUnsupported;
    if (!HasAttribute(loc, name)) return kAttributeMissing;
    Hid attr = Attr(H5Aopen(loc, name, H5P_DEFAULT));
    if (!attr) return kUnsupported;
    Hid type = Type(H5Aget_type(attr.get()));
    if (!type || H5Tget_class(type.get()) != H5T_STRING) return kUnsupported;
    Hid space = Space(H5Aget_space(attr.get()));
    if (!space) return kUnsupported;
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 0 || rank > 1 || H5Sget_simple_extent_npoints(space.get()) != 1) return kUnsupported;

    const htri_t variable = H5Tis_variable_str(type.get());
    if (variable < 0) return kUnsupported;
    if (variable > 0) {
        // The memory type keeps the stored character set, so the read needs no conversion between
        // character sets.
        Hid mem = Type(H5Tcopy(H5T_C_S1));
        if (!mem || H5Tset_size(mem.get(), H5T_VARIABLE) < 0 || H5Tset_cset(mem.get(), H5Tget_cset(type.get())) < 0)
            return kUnsupported;
        char* text = nullptr;
        if (H5Aread(attr.get(), mem.get(), &text) < 0) return kUnsupported;
        if (text) {
            out.assign(text, strnlen(text, kMaxStringAttribute));
            // HDF5 allocates the variable-length text, and it is released through HDF5's own
            // H5free_memory.
            H5free_memory(text);
        }
        return kOk;
    }
    const size_t size = H5Tget_size(type.get());
    if (size == 0 || size > kMaxStringAttribute) return kUnsupported;
    Hid mem = Type(H5Tcopy(H5T_C_S1));
    if (!mem || H5Tset_size(mem.get(), size) < 0 || H5Tset_strpad(mem.get(), H5T_STR_NULLPAD) < 0 ||
        H5Tset_cset(mem.get(), H5Tget_cset(type.get())) < 0)
        return kUnsupported;
    // The extra zero byte keeps the buffer terminated even when the text fills all size bytes.
    std::vector<char> text(size + 1, '\0');
    if (H5Aread(attr.get(), mem.get(), text.data()) < 0) return kUnsupported;
    // Padded with zeros or spaces, or terminated: the text ends at its first zero.
    out.assign(text.data(), strnlen(text.data(), size));
    return kOk;
}

bool WriteInts(hid_t loc, const char* name, const int32_t* values, size_t count)
{
    return WriteNumbers(loc, name, H5T_NATIVE_INT32, values, count);
}

bool WriteFloats(hid_t loc, const char* name, const float* values, size_t count)
{
    return WriteNumbers(loc, name, H5T_NATIVE_FLOAT, values, count);
}

// Stores text as a scalar, null-terminated fixed string of its own length; an empty text gets size
// 1 because HDF5 refuses a string size of 0, as ReadString does too. text must not be null.
bool WriteString(hid_t loc, const char* name, const char* text)
{
    const size_t length = std::strlen(text);
    Hid type = Type(H5Tcopy(H5T_C_S1));
    if (!type || H5Tset_size(type.get(), length == 0 ? 1 : length) < 0 ||
        H5Tset_strpad(type.get(), H5T_STR_NULLTERM) < 0)
        return false;
    Hid space = Space(H5Screate(H5S_SCALAR));
    if (!space) return false;
    Hid attr = Attr(H5Acreate2(loc, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT));
    if (!attr) return false;
    if (H5Awrite(attr.get(), type.get(), text) < 0) return false;
    return attr.Close() && space.Close() && type.Close();
}

// Writes values16 as a 4 by 4 attribute of native doubles in the order given, row after row.
bool WriteMatrix(hid_t loc, const char* name, const double* values16)
{
    const hsize_t dims[2] = {4, 4};
    Hid space = Space(H5Screate_simple(2, dims, nullptr));
    if (!space) return false;
    Hid attr = Attr(H5Acreate2(loc, name, H5T_NATIVE_DOUBLE, space.get(), H5P_DEFAULT, H5P_DEFAULT));
    if (!attr) return false;
    if (H5Awrite(attr.get(), H5T_NATIVE_DOUBLE, values16) < 0) return false;
    return attr.Close() && space.Close();
}

// Classifies a link without letting HDF5 decode a damaged object header: Damaged when the group's
// index or the target header fails, NotHard for soft and external links, Unknown when the header
// passes but HDF5 cannot describe the object.
HardLink HardLinkOf(hid_t loc, const char* name)
{
    SilentErrors quiet;
    const htri_t exists = H5Lexists(loc, name, H5P_DEFAULT);
    if (exists < 0) return HardLink::Damaged;  // the group's index cannot be searched
    if (exists == 0) return HardLink::Absent;
    H5L_info_t link;
    if (H5Lget_info(loc, name, &link, H5P_DEFAULT) < 0) return HardLink::Damaged;
    if (link.type != H5L_TYPE_HARD) return HardLink::NotHard;
    if (!ObjectHeaderSound(loc, link.u.address)) return HardLink::Damaged;
    H5O_info_t info;
    if (H5Oget_info_by_name2(loc, name, &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) return HardLink::Unknown;
    return info.type == H5O_TYPE_GROUP     ? HardLink::Group
           : info.type == H5O_TYPE_DATASET ? HardLink::Dataset
                                           : HardLink::Other;
}

bool IsHardGroupLink(hid_t loc, const char* name) { return HardLinkOf(loc, name) == HardLink::Group; }

// True when every name in the group's index is found again by name and no name appears twice; a
// failed iteration also gives false.
bool LinksFindable(hid_t group)
{
    SilentErrors quiet;
    struct Walk {
        std::set<std::string> names;
        bool found = true;
    } walk;
    // The walk follows the index's child pointers and the tables they lead to; each name
    // is then looked up as a reader would look it up. A name listed twice is a changed
    // name that took another's: the lookup finds one of them, and the other is lost.
    auto visit = [](hid_t g, const char* name, const H5L_info_t*, void* data) -> herr_t {
        auto* w = static_cast<Walk*>(data);
        if (H5Lexists(g, name, H5P_DEFAULT) > 0 && w->names.insert(name).second) return 0;
        w->found = false;
        return 1;  // stops the walk
    };
    hsize_t index = 0;
    // A callback that returns 1 ends H5Literate with a positive value, which still passes the >= 0
    // test, so walk.found carries the verdict.
    return H5Literate(group, H5_INDEX_NAME, H5_ITER_NATIVE, &index, visit, &walk) >= 0 && walk.found;
}

// Gives an empty handle, without calling HDF5, when FileHeadersSound refuses the path; otherwise
// opens the file read-only.
Hid OpenFileToRead(const char* path)
{
    if (!FileHeadersSound(path)) return Hid();
    SilentErrors quiet;
    return File(H5Fopen(path, H5F_ACC_RDONLY, H5P_DEFAULT));
}

namespace {

/// Every stored chunk lies inside the file, and a chunk stored without filters holds a
/// whole chunk. HDF5 allocates a filtered chunk's stated size before reading it, and
/// copies a whole unfiltered chunk out of a buffer the size of what is stored.
int ChunksInsideFile(hid_t dataset, hid_t props, int rank, const hsize_t* dims, const hsize_t* chunk,
                     size_t elementSize)
{
    const uint64_t fileBytes = FileBytesFromBase(dataset);
    const bool filtered = H5Pget_nfilters(props) != 0;
    uint64_t chunkBytes = elementSize;
    for (int a = 0; a < rank; ++a) chunkBytes *= chunk[a];  // bounded by the dims the caller checked
    hsize_t offset[H5S_MAX_RANK] = {};
    // Steps through the chunk grid like an odometer, last axis fastest, with one lookup per chunk
    // position; unallocated chunks (HADDR_UNDEF) are not checked. Example: dims (4, 6) and chunk
    // (2, 3) visit (0,0), (0,3), (2,0), (2,3).
    for (;;) {
        unsigned mask = 0;
        haddr_t at = HADDR_UNDEF;
        hsize_t size = 0;
        if (H5Dget_chunk_info_by_coord(dataset, offset, &mask, &at, &size) < 0) return kReadFailure;
        if (at != HADDR_UNDEF) {
            // Comparing size with fileBytes - at, after at <= fileBytes is known, keeps at + size
            // from overflowing.
            if (at > fileBytes || size > fileBytes - at) return kReadFailure;
            if (!filtered && size != chunkBytes) return kReadFailure;
        }
        int a = rank - 1;
        for (; a >= 0; --a) {
            offset[a] += chunk[a];
            if (offset[a] < dims[a]) break;
            offset[a] = 0;
        }
        if (a < 0) return kOk;
    }
}

}  // namespace

// Returns kUnsupported for layouts, external storage or chunk shapes the reader does not take, and
// kReadFailure when the stored data cannot hold values elements or lies outside the file. A values
// of 0 checks only the layout and chunk shape.
int CheckDatasetStorage(hid_t dataset, uint64_t values)
{
    Hid props = Plist(H5Dget_create_plist(dataset));
    if (!props) return kReadFailure;
    const int external = H5Pget_external_count(props.get());
    if (external != 0) return kUnsupported;  // values in other files (or an unreadable list)
    const H5D_layout_t layout = H5Pget_layout(props.get());
    if (layout != H5D_CHUNKED && layout != H5D_CONTIGUOUS && layout != H5D_COMPACT) return kUnsupported;
    Hid space = Space(H5Dget_space(dataset));
    if (!space) return kReadFailure;
    hsize_t dims[H5S_MAX_RANK] = {};
    const int rank = H5Sget_simple_extent_dims(space.get(), dims, nullptr);
    if (rank < 0) return kReadFailure;
    Hid type = Type(H5Dget_type(dataset));
    const size_t elementSize = type ? H5Tget_size(type.get()) : 0;
    if (elementSize == 0) return kReadFailure;

    if (layout == H5D_CHUNKED) {
        hsize_t chunk[H5S_MAX_RANK] = {};
        // The chunk rank must equal the dataspace rank, and each chunk edge must be between 1 and
        // the dimension; needed counts chunk positions, rounding up. Example: dims (10, 10) and
        // chunk (4, 4) need 3 x 3 = 9.
        if (H5Pget_chunk(props.get(), H5S_MAX_RANK, chunk) != rank) return kUnsupported;
        uint64_t needed = 1;
        for (int a = 0; a < rank; ++a) {
            if (chunk[a] == 0 || chunk[a] > dims[a]) return kUnsupported;
            needed *= (dims[a] + chunk[a] - 1) / chunk[a];
        }
        if (values == 0) return kOk;
        hsize_t stored = 0;
        // The whole file space (this HDF5 does not take H5S_ALL here).
        if (H5Dget_num_chunks(dataset, space.get(), &stored) < 0) return kReadFailure;
        // Fewer stored chunks than chunk positions refuses the dataset, so every position must
        // have been written.
        if (stored < needed) return kReadFailure;
        return ChunksInsideFile(dataset, props.get(), rank, dims, chunk, elementSize);
    }
    if (values == 0) return kOk;
    // No overflow: values is bounded by the caller's window, elementSize by HDF5's types.
    if (values > UINT64_MAX / elementSize) return kReadFailure;
    const uint64_t stored = H5Dget_storage_size(dataset);
    // Compact and contiguous data must store every value; for example, 1000 four-byte floats need
    // at least 4000 stored bytes.
    if (stored < values * elementSize) return kReadFailure;
    if (layout == H5D_CONTIGUOUS) {
        // HDF5 sizes its sieve buffer by the file's end but copies the stated size out of
        // it: values said to run past the end are read past the buffer.
        const haddr_t at = H5Dget_offset(dataset);
        const uint64_t fileBytes = FileBytesFromBase(dataset);
        if (at == HADDR_UNDEF || at > fileBytes || stored > fileBytes - at) return kReadFailure;
    }
    return kOk;
}

// The decoded bytes of one chunk when the dataset is chunked and reaches the RLE filter through
// shuffle filters only; 0 when it does not use the filter or its chunk shape is unusable, and
// kKvrRleMaxDecodedBytes + 1 for a chunk too large to decode.
uint64_t KvrRleChunkBytes(hid_t dataset)
{
    Hid props = Plist(H5Dget_create_plist(dataset));
    if (!props || H5Pget_layout(props.get()) != H5D_CHUNKED) return 0;
    const int filters = H5Pget_nfilters(props.get());
    bool ours = false;
    for (int i = 0; i < filters && !ours; ++i) {
        unsigned flags = 0;
        size_t none = 0;
        const H5Z_filter_t id =
            H5Pget_filter2(props.get(), static_cast<unsigned>(i), &flags, &none, nullptr, 0, nullptr, nullptr);
        if (id == static_cast<H5Z_filter_t>(kKvrRleFilterId)) ours = true;
        else if (id != H5Z_FILTER_SHUFFLE) return 0;
    }
    if (!ours) return 0;
    hsize_t chunk[H5S_MAX_RANK] = {};
    const int rank = H5Pget_chunk(props.get(), H5S_MAX_RANK, chunk);
    Hid type = Type(H5Dget_type(dataset));
    if (rank <= 0 || !type) return 0;
    uint64_t bytes = H5Tget_size(type.get());
    for (int a = 0; a < rank; ++a) {
        // The running product is checked after every axis, so the first axis that pushes it over
        // the limit ends the loop.
        if (chunk[a] == 0 || chunk[a] > kKvrRleMaxDecodedBytes) return 0;
        bytes *= chunk[a];
        if (bytes > kKvrRleMaxDecodedBytes) return kKvrRleMaxDecodedBytes + 1;  // none decodes
    }
    return bytes;
}

// Opens name only when IsHardGroupLink accepts it, so soft, external and damaged links give an
// empty handle without an HDF5 error being printed.
Hid OpenGroup(hid_t loc, const char* name)
{
    if (!IsHardGroupLink(loc, name)) return Hid();
    SilentErrors quiet;
    return Group(H5Gopen2(loc, name, H5P_DEFAULT));
}

}  // namespace f3d
