// An in-memory HDF5 file whose image grows in the thread's kept storage is byte for byte
// the file HDF5's own memory makes: over a series that grows, shrinks and grows again,
// and with two images open at once on one thread (the second lives on the heap). The
// storage is kept from one image to the next.
#include "formats/field3d/F3DImageMemory.h"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace KVR_UNITY_ID {

/// An in-memory file being written: datasets of float values, each value made from the
/// file's seed and its place.
class CoreFile {
public:
    CoreFile(bool keptMemory, unsigned seed) : seed_(seed)
    {
        fapl_ = H5Pcreate(H5P_FILE_ACCESS);
        EXPECT_GE(H5Pset_fapl_core(fapl_, size_t{1} << 20, 0), 0);
        if (keptMemory) {
            EXPECT_TRUE(f3d::KeepImageMemory(fapl_));
        }
        char name[64];
        std::snprintf(name, sizeof name, "kvr-image-test-%p", static_cast<void*>(this));
        file_ = H5Fcreate(name, H5F_ACC_TRUNC, H5P_DEFAULT, fapl_);
        EXPECT_GE(file_, 0);
    }
    ~CoreFile()
    {
        if (file_ >= 0) H5Fclose(file_);
        H5Pclose(fapl_);
    }
    CoreFile(const CoreFile&) = delete;
    CoreFile& operator=(const CoreFile&) = delete;

    void Add(size_t values)
    {
        std::vector<float> data(values);
        for (size_t i = 0; i < values; ++i) data[i] = static_cast<float>((i * 2654435761u + seed_ * 97u) % 100003u);
        const hsize_t count[1] = {values};
        const hid_t space = H5Screate_simple(1, count, nullptr);
        const std::string name = "d" + std::to_string(datasets_++);
        // No modification times: the same file made twice is the same bytes.
        const hid_t create = H5Pcreate(H5P_DATASET_CREATE);
        EXPECT_GE(H5Pset_obj_track_times(create, 0), 0);
        const hid_t set = H5Dcreate2(file_, name.c_str(), H5T_NATIVE_FLOAT, space, H5P_DEFAULT, create, H5P_DEFAULT);
        H5Pclose(create);
        EXPECT_GE(H5Dwrite(set, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()), 0);
        H5Dclose(set);
        H5Sclose(space);
    }
    /// The flushed file's bytes; the file is closed after.
    std::vector<uint8_t> Finish()
    {
        EXPECT_GE(H5Fflush(file_, H5F_SCOPE_GLOBAL), 0);
        const ssize_t size = H5Fget_file_image(file_, nullptr, 0);
        std::vector<uint8_t> bytes(size > 0 ? static_cast<size_t>(size) : 0);
        EXPECT_EQ(H5Fget_file_image(file_, bytes.data(), bytes.size()), size);
        EXPECT_GE(H5Fclose(file_), 0);
        file_ = -1;
        return bytes;
    }

private:
    hid_t fapl_ = -1;
    hid_t file_ = -1;
    unsigned seed_;
    int datasets_ = 0;
};

std::vector<uint8_t> Image(bool kept, unsigned seed, const std::vector<size_t>& datasets)
{
    CoreFile file(kept, seed);
    for (size_t values : datasets) file.Add(values);
    return file.Finish();
}

TEST(F3DImageMemory, ImagesInKeptStorageAreTheFilesHdf5sOwnMemoryMakes)
{
    // Grows in steps, shrinks, then outgrows what is kept.
    const std::vector<std::vector<size_t>> series = {
        {1000}, {3'000'000, 2'000'000}, {500}, {1'000'000}, {9'000'000, 1'500'000}, {10}};
    size_t keptBefore = 0;
    for (size_t n = 0; n < series.size(); ++n) {
        SCOPED_TRACE("image " + std::to_string(n));
        const std::vector<uint8_t> own = Image(false, static_cast<unsigned>(n), series[n]);
        const std::vector<uint8_t> kept = Image(true, static_cast<unsigned>(n), series[n]);
        ASSERT_FALSE(own.empty());
        EXPECT_TRUE(own == kept);
        // The storage is kept, and only ever grows.
        EXPECT_GE(f3d::KeptImageBytes(), keptBefore);
        EXPECT_GT(f3d::KeptImageBytes(), 0u);
        keptBefore = f3d::KeptImageBytes();
    }
}

TEST(F3DImageMemory, TwoImagesOpenAtOnceOnOneThreadAreEachTheirOwnFile)
{
    const std::vector<uint8_t> firstAlone = Image(false, 1, {2'000'000, 300'000});
    const std::vector<uint8_t> secondAlone = Image(false, 2, {700'000, 2'500'000});
    std::vector<uint8_t> first, second;
    {
        CoreFile a(true, 1), b(true, 2);
        // Interleaved, so that each grows while the other is open.
        a.Add(2'000'000);
        b.Add(700'000);
        a.Add(300'000);
        b.Add(2'500'000);
        second = b.Finish();
        first = a.Finish();
    }
    EXPECT_TRUE(first == firstAlone);
    EXPECT_TRUE(second == secondAlone);
    // The kept storage is free again for the next image.
    EXPECT_TRUE(Image(true, 3, {100'000}) == Image(false, 3, {100'000}));
}

}  // namespace KVR_UNITY_ID
