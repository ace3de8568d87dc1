// The HDF5 plugin of filter 641 "kvrrle": lets any HDF5 program (h5dump, h5py, Field3D
// readers) decode and write our Field3D layers. HDF5 finds it through HDF5_PLUGIN_PATH
// and asks it for its type and its filter class.
#include <H5PLextern.h>

#include "formats/field3d/KvrRleFilter.h"
#include "formats/field3d/KvrRleSetLocal.h"

namespace {

const H5Z_class2_t kKvrRleClass = {
    H5Z_CLASS_T_VERS, static_cast<H5Z_filter_t>(kKvrRleFilterId), 1, 1, kKvrRleFilterName, nullptr, KvrRleSetLocal,
    _H5Z_filter_kvr};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) H5PL_type_t H5PLget_plugin_type(void) { return H5PL_TYPE_FILTER; }

__attribute__((visibility("default"))) const void* H5PLget_plugin_info(void) { return &kKvrRleClass; }

}
