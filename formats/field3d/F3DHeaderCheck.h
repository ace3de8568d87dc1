// A check of an object's attribute messages before HDF5 decodes any of them.
//
// HDF5 1.10 decodes an attribute message trusting the name, datatype and dataspace sizes
// it holds: a damaged file makes it read past the message (a heap over-read inside
// H5Aexists, H5Aopen and their kin). Version 1 object headers, which every file of the
// earliest format has, carry no checksum, so nothing else catches the damage. The check
// reads the object's header and its continuation blocks from the file and verifies that
// every message lies inside its block and every attribute message's parts, dataspace
// dimensions and values inside the message. Version 2 headers are checksummed and HDF5
// verifies them itself. A dataset's layout message is checked the same way before
// H5Dopen2 divides by its chunk sizes.
#pragma once

#include <hdf5.h>

namespace f3d {

/// Whether the attribute messages of the object at loc can be decoded safely: true for a
/// sound version 1 header and for any version 2 header; false for a damaged header or
/// when the header cannot be read.
bool AttributeMessagesSound(hid_t loc);

/// Whether the dataset `name` in loc has a layout message HDF5 can open safely (a
/// chunked layout with no chunk dimension of 0, on which H5Dopen2 divides); same rules.
bool DatasetLayoutSound(hid_t loc, const char* name);

}  // namespace f3d
