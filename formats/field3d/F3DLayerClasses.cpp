/*
 * Reads the values of a Field3D layer group (dense, sparse or MAC) into one zero-filled heap
 * buffer per component. ReadF3DLayerValues picks float or 16-bit results from the element size,
 * and ReadAs builds the class named by the header. Each Read then checks that the file really
 * holds as many stored values as the window needs, holds those raw bytes in a Transient charged to
 * the request's budget, lets Prepare check the request and allocate the result buffers, reads the
 * raw values with ReadStored, and converts them element by element with Convert. Any failure after
 * Prepare frees the buffers again, so a request ends either fully answered or with null buffers.
 */
#include "formats/field3d/F3DLayerClasses.h"

#include <Imath/half.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <new>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/field3d/F3DHdf5.h"
#include "formats/field3d/F3DHeaderCheck.h"
#include "formats/field3d/KvrRleFilter.h"
#include "platform/FieldMemory.h"

using namespace f3d;

namespace {

enum class Storage { None, Half, Float, Double };

// The native form is compared with short, float and double. A 16-bit type whose native form is
// short is taken as half bits. A type that fails IsStandardNumberType, or matches none of the
// three, gives None, and Prepare reports None as unsupported.
Storage StorageOf(hid_t dataset)
{
    Hid type = Type(H5Dget_type(dataset));
    if (!type || !IsStandardNumberType(type.get())) return Storage::None;
    Hid native = Type(H5Tget_native_type(type.get(), H5T_DIR_ASCEND));
    if (!native) return Storage::None;
    if (H5Tequal(native.get(), H5T_NATIVE_SHORT) > 0) return Storage::Half;
    if (H5Tequal(native.get(), H5T_NATIVE_FLOAT) > 0) return Storage::Float;
    if (H5Tequal(native.get(), H5T_NATIVE_DOUBLE) > 0) return Storage::Double;
    return Storage::None;
}

// None gives 8 here. A Transient sized with None storage is harmless, because Prepare refuses None
// before it takes anything from the budget.
size_t SizeOf(Storage s) { return s == Storage::Half ? 2 : s == Storage::Float ? 4 : 8; }
hid_t MemTypeOf(Storage s)
{
    return s == Storage::Half ? H5T_NATIVE_SHORT : s == Storage::Float ? H5T_NATIVE_FLOAT : H5T_NATIVE_DOUBLE;
}

/// The stored values of a whole dataset, checked to hold exactly `values` elements.
int ReadStored(hid_t dataset, Storage s, uint64_t values, std::vector<uint8_t>& out)
{
    // The dataspace's element count must equal values before out is sized, so H5Dread writes
    // exactly values times the element size into it, converted to the native memory type of s. A
    // dataset of zero values is not read, and out stays empty.
    Hid space = Space(H5Dget_space(dataset));
    if (!space) return kReadFailure;
    const hssize_t points = H5Sget_simple_extent_npoints(space.get());
    if (points < 0 || static_cast<uint64_t>(points) != values) return kReadFailure;
    if (const int status = CheckDatasetStorage(dataset, values)) return status;
    try {
        out.resize(static_cast<size_t>(values) * SizeOf(s));
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    // Filter 641 refuses a chunk that decodes to any other size than the dataset's chunks.
    const KvrRleExpectedChunk chunkSize(KvrRleChunkBytes(dataset));
    if (values > 0 && H5Dread(dataset, MemTypeOf(s), H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0)
        return kReadFailure;
    return kOk;
}

/// Element i of stored values as the result type.
template <class T>
T Convert(Storage s, const uint8_t* stored, uint64_t i)
{
    // The half bits are copied unconverted. Prepare lets uint16_t results through only with Half
    // storage, so the stride of 2 always matches the stored bytes.
    if constexpr (std::is_same_v<T, uint16_t>) {
        uint16_t bits;
        std::memcpy(&bits, stored + i * 2, 2);
        return bits;  // only half storage reaches 16-bit requests
    } else {
        if (s == Storage::Half) {
            uint16_t bits;
            std::memcpy(&bits, stored + i * 2, 2);
            Imath::half h;
            h.setBits(bits);
            return static_cast<float>(h);
        }
        if (s == Storage::Float) {
            float v;
            std::memcpy(&v, stored + i * 4, 4);
            return v;
        }
        // For example, d = 1e39 becomes FLT_MAX rather than +inf. A stored infinity stays
        // infinite, and NaN fails both tests and passes through the cast.
        double d;
        std::memcpy(&d, stored + i * 8, 8);
        // Narrowing saturates: a finite double never becomes an infinity it was not.
        if (d > FLT_MAX && d != HUGE_VAL) return FLT_MAX;
        if (d < -FLT_MAX && d != -HUGE_VAL) return -FLT_MAX;
        return static_cast<float>(d);
    }
}

/// Bytes a read holds besides its results (the stored values it decodes), taken from the
/// request's budget for the read's duration.
class Transient {
public:
    // With no budget, Take always succeeds and nothing is given back. The destructor gives the
    // bytes back only when Take succeeded, so a read refused before Take leaves the budget as it
    // was.
    Transient(F3DLayerRequest& r, uint64_t bytes) : budget_(r.budget), bytes_(bytes) {}
    ~Transient()
    {
        if (taken_) budget_->Give(bytes_);
    }
    Transient(const Transient&) = delete;
    Transient& operator=(const Transient&) = delete;
    bool Take()
    {
        if (!budget_) return true;
        taken_ = budget_->Take(bytes_);
        return taken_;
    }

private:
    F3DFrameBudget* budget_;
    uint64_t bytes_;
    bool taken_ = false;
};

/// Checks the request and the storage, takes the results and `transient` from the
/// budget and allocates the result buffers.
template <class T>
int Prepare(F3DLayerRequest& r, Storage s, Transient& transient, int requiredComponents = 0)
{
    // Every buffer must still be null, so a request that already holds results is refused rather
    // than overwritten. All checks run before anything is taken, so a refused request costs the
    // budget nothing.
    for (void* b : r.buffers)
        if (b) return kBadRequest;
    if (r.components != 1 && r.components != 3) return kBadRequest;
    if (requiredComponents && r.components != requiredComponents) return kBadRequest;
    if (r.elementSize != sizeof(T)) return kBadRequest;
    for (int a = 0; a < 3; ++a)
        if (r.N[a] <= 0) return kBadRequest;
    // count must equal the product of N and stay within MaxF3DCells, which bounds the count times
    // sizeof(T) products used for the budget and the allocations below.
    if (r.count != CellsOf(r.N) || r.count > MaxF3DCells()) return kBadRequest;
    if (s == Storage::None) return kUnsupported;
    if (std::is_same_v<T, uint16_t> && s != Storage::Half) return kBadRequest;
    if (!transient.Take()) return kNoMemory;
    // Each component's bytes are taken from the budget before its buffer is allocated. On either
    // failure the buffers made so far are freed and their bytes given back, so Prepare fills all
    // r.components buffers or leaves every one null.
    for (int c = 0; c < r.components; ++c) {
        if (r.budget && !r.budget->Take(r.count * sizeof(T))) {
            FreeLayerRequest(r);
            return kNoMemory;
        }
        r.buffers[c] = HeapAllocZeroed(static_cast<size_t>(r.count) * sizeof(T));
        if (!r.buffers[c]) {
            if (r.budget) r.budget->Give(r.count * sizeof(T));
            FreeLayerRequest(r);
            return kNoMemory;
        }
    }
    return kOk;
}

hid_t OpenDataset(hid_t layer, const char* name)
{
    // Returns -1 unless the name is a hard link to a dataset whose layout is sound. The classes'
    // IsValid treats -1 as an absent dataset.
    if (HardLinkOf(layer, name) != HardLink::Dataset) return -1;
    if (!DatasetLayoutSound(layer, name)) return -1;  // HDF5 would divide by a zero chunk size
    return H5Dopen2(layer, name, H5P_DEFAULT);
}

// Resetting to -1 makes a second close of the same id do nothing.
void CloseDataset(hid_t& id)
{
    if (id >= 0) H5Dclose(id);
    id = -1;
}

}  // namespace

// Gives back count times elementSize for each non-null buffer, the same amount Prepare took. So
// count and elementSize must not change between a read and its free.
void FreeLayerRequest(F3DLayerRequest& r)
{
    for (void*& b : r.buffers) {
        if (b && r.budget) r.budget->Give(r.count * r.elementSize);
        HeapFree(b);
        b = nullptr;
    }
}

// ---- Dense ------------------------------------------------------------------------

template <class T>
H5_F3DFieldDense<T>::H5_F3DFieldDense(hid_t layer) : H5_F3DField<T>(layer), data_(OpenDataset(layer, "data"))
{
}

template <class T>
H5_F3DFieldDense<T>::~H5_F3DFieldDense()
{
    CloseDataset(data_);
}

template <class T>
bool H5_F3DFieldDense<T>::IsValid() const
{
    return H5_F3DField<T>::IsValid() && data_ >= 0;
}

template <class T>
int H5_F3DFieldDense<T>::Read(F3DLayerRequest& r)
{
    if (!IsValid()) return kInvalidObject;
    const Storage s = StorageOf(data_);
    // Stored values interleave the components of each cell. With 3 components, component 2 of cell
    // 5 is stored value 5 times 3 plus 2, which is 17.
    const uint64_t storedValues = r.count * static_cast<uint64_t>(r.components);
    // Nothing is allocated for values the file does not hold.
    if (s != Storage::None)
        if (const int status = CheckDatasetStorage(data_, storedValues)) return status;
    // The raw stored bytes are charged to the budget only while this read runs; the Transient
    // gives them back when Read returns.
    Transient transient(r, storedValues * SizeOf(s));
    if (const int status = Prepare<T>(r, s, transient)) return status;
    std::vector<uint8_t> stored;
    if (const int status = ReadStored(data_, s, r.count * r.components, stored)) {
        FreeLayerRequest(r);
        return status;
    }
    // De-interleaves the stored values into one buffer per component, in the same cell order.
    for (uint64_t i = 0; i < r.count; ++i)
        for (int c = 0; c < r.components; ++c)
            static_cast<T*>(r.buffers[c])[i] = Convert<T>(s, stored.data(), i * r.components + c);
    return kOk;
}

// ---- Sparse -----------------------------------------------------------------------

template <class T>
H5_F3DFieldSparse<T>::H5_F3DFieldSparse(hid_t layer, const F3DSparseBlocks* blocks)
    : H5_F3DField<T>(layer), blocks_(blocks)
{
    empty_ = OpenDataset(layer, "block_empty_value_data");
    allocated_ = OpenDataset(layer, "block_is_allocated_data");
    data_ = OpenDataset(layer, "data");  // absent when no block is allocated
}

template <class T>
H5_F3DFieldSparse<T>::~H5_F3DFieldSparse()
{
    CloseDataset(empty_);
    CloseDataset(allocated_);
    CloseDataset(data_);
}

template <class T>
bool H5_F3DFieldSparse<T>::IsValid() const
{
    // blockSize must equal 1 << blockOrder, so it ranges from 2 to 128. Every blockRes entry must
    // be positive, their product must fit int32_t and equal blockCount, and occupiedCount must lie
    // between 0 and blockCount.
    if (!H5_F3DField<T>::IsValid() || !blocks_ || empty_ < 0 || allocated_ < 0) return false;
    const F3DSparseBlocks& b = *blocks_;
    if (b.bitsPerComponent != 16 && b.bitsPerComponent != 32 && b.bitsPerComponent != 64) return false;
    if (b.blockOrder < 1 || b.blockOrder > 7 || b.blockSize != (1 << b.blockOrder)) return false;
    int64_t product = 1;
    for (int32_t res : b.blockRes) {
        if (res <= 0) return false;
        product *= res;
        if (product > INT32_MAX) return false;
    }
    return b.blockCount == product && b.occupiedCount >= 0 && b.occupiedCount <= b.blockCount;
}

template <class T>
int H5_F3DFieldSparse<T>::Read(F3DLayerRequest& r)
{
    if (!IsValid()) return kInvalidObject;
    const F3DSparseBlocks& b = *blocks_;
    const int64_t s = b.blockSize;
    // Field3D extents of the window: x is the frame's z.
    const int64_t n[3] = {r.N[2], r.N[1], r.N[0]};
    for (int a = 0; a < 3; ++a)
        if (b.blockRes[a] != (n[a] + s - 1) / s) return kReadFailure;  // blocks must tile the window
    const Storage st = StorageOf(empty_);
    // The header's bit width must match the stored element width: 16 for half, 32 for float, 64
    // for double.
    if (st != Storage::None && static_cast<int>(SizeOf(st) * 8) != b.bitsPerComponent) return kUnsupported;
    // The block tables and the allocated blocks the header counts must be stored before
    // anything is allocated for them (the count is checked against the table below).
    const uint64_t tableBlocks = static_cast<uint64_t>(b.blockCount);
    const uint64_t blockValuesAll = static_cast<uint64_t>(s * s * s) * static_cast<uint64_t>(r.components);
    const uint64_t occupiedValues = static_cast<uint64_t>(b.occupiedCount) * blockValuesAll;
    if (st != Storage::None) {
        if (const int status = CheckDatasetStorage(allocated_, tableBlocks)) return status;
        if (const int status = CheckDatasetStorage(empty_, tableBlocks * static_cast<uint64_t>(r.components)))
            return status;
        if (occupiedValues > 0 && data_ >= 0)
            if (const int status = CheckDatasetStorage(data_, occupiedValues)) return status;
    }
    // Per block, the read holds one int8_t allocated flag and one uint64_t slice offset. On top of
    // that come the occupied blocks' stored values and each block's per-component empty values.
    Transient transient(r, tableBlocks * (1 + sizeof(uint64_t)) +
                               (occupiedValues + tableBlocks * static_cast<uint64_t>(r.components)) * SizeOf(st));
    if (const int status = Prepare<T>(r, st, transient)) return status;
    auto fail = [&](int status) {
        FreeLayerRequest(r);
        return status;
    };

    const uint64_t blocks = static_cast<uint64_t>(b.blockCount);
    const uint64_t comps = static_cast<uint64_t>(r.components);
    std::vector<int8_t> isAllocated(blocks);
    {
        Hid space = Space(H5Dget_space(allocated_));
        const hssize_t points = space ? H5Sget_simple_extent_npoints(space.get()) : -1;
        if (points < 0 || static_cast<uint64_t>(points) != blocks) return fail(kReadFailure);
        if (H5Dread(allocated_, H5T_NATIVE_SCHAR, H5S_ALL, H5S_ALL, H5P_DEFAULT, isAllocated.data()) < 0)
            return fail(kReadFailure);
    }
    uint64_t occupied = 0;
    for (int8_t f : isAllocated) occupied += f != 0;
    // The flag count must agree with the header's occupiedCount. That count sized the storage
    // check above, so data is read only at the size already checked.
    if (occupied != static_cast<uint64_t>(b.occupiedCount)) return fail(kReadFailure);
    const uint64_t blockValues = static_cast<uint64_t>(s * s * s) * comps;
    std::vector<uint8_t> values, empties;
    if (occupied > 0) {
        // data must exist and share the empty values' storage type, because st drives the
        // conversion of both.
        if (data_ < 0 || StorageOf(data_) != st) return fail(kReadFailure);
        if (const int status = ReadStored(data_, st, occupied * blockValues, values)) return fail(status);
    }
    if (const int status = ReadStored(empty_, st, blocks * comps, empties)) return fail(status);

    // Slice of each allocated block in the values, in block order.
    std::vector<uint64_t> slice(blocks, UINT64_MAX);
    for (uint64_t i = 0, next = 0; i < blocks; ++i)
        if (isAllocated[i]) slice[i] = (next++) * blockValues;

    for (int64_t z = 0; z < n[2]; ++z)
        for (int64_t y = 0; y < n[1]; ++y)
            for (int64_t x = 0; x < n[0]; ++x) {
                // For example, with s = 8 and n = {20, 10, 5}, blockRes is {3, 2, 1}. Cell x = 17,
                // y = 9, z = 4 then lies in block (0 × 2 + 1) × 3 + 2 = 5 at within = 1 + 8 × (1 +
                // 8 × 4) = 265. Within each block, cells run x fastest, and each cell holds comps
                // interleaved values.
                const uint64_t block = static_cast<uint64_t>((z / s * b.blockRes[1] + y / s) * b.blockRes[0] + x / s);
                const uint64_t within = static_cast<uint64_t>(x % s + s * (y % s + s * (z % s)));
                const uint64_t cell = static_cast<uint64_t>(x + n[0] * (y + n[1] * z));
                for (uint64_t c = 0; c < comps; ++c) {
                    // Every cell of an unallocated block gets that block's per-component empty
                    // value.
                    T v = slice[block] == UINT64_MAX ? Convert<T>(st, empties.data(), block * comps + c)
                                                     : Convert<T>(st, values.data(), slice[block] + within * comps + c);
                    static_cast<T*>(r.buffers[c])[cell] = v;
                }
            }
    return kOk;
}

// ---- MAC --------------------------------------------------------------------------

template <class T>
H5_F3DFieldMAC<T>::H5_F3DFieldMAC(hid_t layer) : H5_F3DField<T>(layer)
{
    faces_[0] = OpenDataset(layer, "u_data");
    faces_[1] = OpenDataset(layer, "v_data");
    faces_[2] = OpenDataset(layer, "w_data");
}

template <class T>
H5_F3DFieldMAC<T>::~H5_F3DFieldMAC()
{
    for (hid_t& f : faces_) CloseDataset(f);
}

template <class T>
bool H5_F3DFieldMAC<T>::IsValid() const
{
    return H5_F3DField<T>::IsValid() && faces_[0] >= 0 && faces_[1] >= 0 && faces_[2] >= 0;
}

template <class T>
int H5_F3DFieldMAC<T>::Read(F3DLayerRequest& r)
{
    if (!IsValid()) return kInvalidObject;
    const Storage st = StorageOf(faces_[0]);
    // nx comes from N[2] because Field3D's x is the frame's z. Negative extents become 0 here only
    // so the face sizes can be computed; Prepare then refuses the request.
    const uint64_t nx = static_cast<uint64_t>(r.N[2] > 0 ? r.N[2] : 0), ny = static_cast<uint64_t>(r.N[1] > 0 ? r.N[1] : 0),
                   nz = static_cast<uint64_t>(r.N[0] > 0 ? r.N[0] : 0);
    // Each face set has one extra sample along its own axis. With nx = 2, ny = 3 and nz = 4, u
    // holds 36 values, v 32 and w 30.
    const uint64_t sizes[3] = {(nx + 1) * ny * nz, nx * (ny + 1) * nz, nx * ny * (nz + 1)};
    uint64_t storedBytes = 0;
    // Storage is checked only when the window is already valid, so the sizes cannot overflow.
    // Otherwise storedBytes stays 0 and Prepare refuses the request.
    if (r.count == CellsOf(r.N) && r.count <= MaxF3DCells()) {
        for (int f = 0; f < 3; ++f) {
            const Storage kind = StorageOf(faces_[f]);
            if (kind == Storage::None) continue;  // refused below
            if (const int status = CheckDatasetStorage(faces_[f], sizes[f])) return status;
            storedBytes += sizes[f] * SizeOf(kind);
        }
    }
    Transient transient(r, storedBytes);
    // MAC requests must ask for 3 components. st is only u's storage; each face's own kind is
    // checked below and may differ from it.
    if (const int status = Prepare<T>(r, st, transient, 3)) return status;
    std::vector<uint8_t> faces[3];
    Storage kinds[3];
    for (int f = 0; f < 3; ++f) {
        kinds[f] = StorageOf(faces_[f]);
        // Each face is converted with its own storage kind. 16-bit results need all three faces
        // stored as half.
        if (kinds[f] == Storage::None || (std::is_same_v<T, uint16_t> && kinds[f] != Storage::Half)) {
            FreeLayerRequest(r);
            return kUnsupported;
        }
        if (const int status = ReadStored(faces_[f], kinds[f], sizes[f], faces[f])) {
            FreeLayerRequest(r);
            return status;
        }
    }
    // The lower face of each cell: frame x (component 0) is Field3D z, so it comes from w.
    for (uint64_t k = 0; k < nz; ++k)
        for (uint64_t j = 0; j < ny; ++j)
            for (uint64_t i = 0; i < nx; ++i) {
                // u strides nx + 1 along x, and v has ny + 1 rows per layer. w's lower face index
                // equals cell because k is the outermost axis, so w's extra top layer lies past
                // every index used here.
                const uint64_t cell = i + nx * (j + ny * k);
                const uint64_t u = i + (nx + 1) * (j + ny * k), v = i + nx * (j + (ny + 1) * k);
                static_cast<T*>(r.buffers[2])[cell] = Convert<T>(kinds[0], faces[0].data(), u);
                static_cast<T*>(r.buffers[1])[cell] = Convert<T>(kinds[1], faces[1].data(), v);
                static_cast<T*>(r.buffers[0])[cell] = Convert<T>(kinds[2], faces[2].data(), cell);
            }
    return kOk;
}

// Only float and uint16_t are instantiated, and these are the two types ReadF3DLayerValues
// dispatches to.
template class H5_F3DFieldDense<float>;
template class H5_F3DFieldDense<uint16_t>;
template class H5_F3DFieldSparse<float>;
template class H5_F3DFieldSparse<uint16_t>;
template class H5_F3DFieldMAC<float>;
template class H5_F3DFieldMAC<uint16_t>;

namespace {

template <class T>
int ReadAs(hid_t layer, const F3DLayerHeader& h, F3DLayerRequest& r)
{
    // An unknown layer class stays kUnsupported. Each field object closes its datasets when it
    // leaves scope, while the result buffers stay in the request.
    int status = kUnsupported;
    if (h.layerClass == F3D_DENSE) {
        H5_F3DFieldDense<T> field(layer);
        status = field.Read(r);
    } else if (h.layerClass == F3D_SPARSE) {
        H5_F3DFieldSparse<T> field(layer, &h.sparse);
        status = field.Read(r);
    } else if (h.layerClass == F3D_MAC) {
        H5_F3DFieldMAC<T> field(layer);
        status = field.Read(r);
    }
    return status;
}

}  // namespace

int ReadF3DLayerValues(hid_t layer, const F3DLayerHeader& header, F3DLayerRequest& request)
{
    // An element size of 2 selects 16-bit results. Any other size takes the float path, where
    // Prepare refuses everything but 4.
    return request.elementSize == 2 ? ReadAs<uint16_t>(layer, header, request)
                                    : ReadAs<float>(layer, header, request);
}
