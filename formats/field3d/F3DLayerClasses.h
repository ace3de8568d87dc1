// The Field3D layer kinds a foreign file may hold, each read into one or three component
// arrays: DenseField (dataset "data"), SparseField (blocks with per-block empty values)
// and MACField (face-centred "u_data", "v_data", "w_data"). Stored values may be half
// (16-bit, H5T_NATIVE_SHORT), float or double.
//
// The results are in the object's cell order: Field3D's x-fastest order of the window,
// whose x is the frame's z. Sizes from the file are checked against the window before
// anything is allocated; a failed read leaves the request's buffers null.
#pragma once

#include <hdf5.h>

#include <cstdint>

#include "formats/field3d/F3DReader.h"
#include "platform/Export.h"

/// One read: filled by the caller (components, N, count, element size), answered with
/// heap buffers (HeapAllocZeroed, released with HeapFree) of count elements per component.
struct F3DLayerRequest {
    int32_t components = 1;
    int32_t N[3] = {};          ///< frame order (x, y, z)
    uint64_t count = 0;         ///< N.x * N.y * N.z
    uint64_t elementSize = 4;   ///< 4 float results, 2 for 16-bit results
    void* buffers[3] = {};
    /// The frame's memory, when set: the result buffers (count x elementSize each) are
    /// taken from it and given back when FreeLayerRequest frees them; the read's stored
    /// values are taken while it runs.
    F3DFrameBudget* budget = nullptr;
};

/// The base of the layer classes (T = float or uint16_t fixes the element size).
template <class T>
class H5_F3DField {
public:
    explicit H5_F3DField(hid_t layer) : layer_(layer) {}
    virtual ~H5_F3DField() = default;
    virtual bool IsValid() const { return layer_ >= 0; }
    /// 0, or 120 invalid, 22 bad request, 124 unsupported storage, 12 memory, 5 read.
    virtual int Read(F3DLayerRequest& request) = 0;
    /// The classes are read-only: always 120.
    virtual int Write(F3DLayerRequest&, hid_t) { return 120; }
    H5_F3DField(const H5_F3DField&) = delete;
    H5_F3DField& operator=(const H5_F3DField&) = delete;

protected:
    hid_t layer_;
};

template <class T>
class H5_F3DFieldDense final : public H5_F3DField<T> {
public:
    explicit H5_F3DFieldDense(hid_t layer);
    ~H5_F3DFieldDense() override;
    bool IsValid() const override;
    int Read(F3DLayerRequest& request) override;

private:
    hid_t data_ = -1;
};

template <class T>
class H5_F3DFieldSparse final : public H5_F3DField<T> {
public:
    H5_F3DFieldSparse(hid_t layer, const F3DSparseBlocks* blocks);
    ~H5_F3DFieldSparse() override;
    bool IsValid() const override;
    int Read(F3DLayerRequest& request) override;

private:
    const F3DSparseBlocks* blocks_;
    hid_t empty_ = -1, allocated_ = -1, data_ = -1;
};

template <class T>
class H5_F3DFieldMAC final : public H5_F3DField<T> {
public:
    explicit H5_F3DFieldMAC(hid_t layer);
    ~H5_F3DFieldMAC() override;
    bool IsValid() const override;
    int Read(F3DLayerRequest& request) override;

private:
    hid_t faces_[3] = {-1, -1, -1};  ///< u, v, w
};

/// Makes the class of a layer (1 dense, 2 sparse, 3 MAC) for 4-byte (float) or 2-byte
/// requests and reads; 0 or a code. Frees nothing on success: the buffers are the
/// caller's.
KVR_API int ReadF3DLayerValues(hid_t layer, const F3DLayerHeader& header, F3DLayerRequest& request);

/// Frees the request's buffers and clears them (giving their bytes back to the budget).
KVR_API void FreeLayerRequest(F3DLayerRequest& request);
