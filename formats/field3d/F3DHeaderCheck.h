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
//
// HDF5 also allocates the stated size of an object header's blocks and of a group's
// local heap before it reads them, trusting sizes the file gives: a damaged size makes
// it ask for gigabytes (and zero them) for a file of kilobytes. The root group's header
// is checked from the file before H5Fopen loads it, and each object's header before
// HDF5 first loads it through a link: every block and heap must lie inside the file.
#pragma once

#include <hdf5.h>

#include <cstdint>

namespace f3d {

/// Whether the attribute messages of the object at loc can be decoded safely: true for a
/// sound version 1 header and for any version 2 header; false for a damaged header or
/// when the header cannot be read.
bool AttributeMessagesSound(hid_t loc);

/// Whether the dataset `name` in loc has a layout message HDF5 can open safely (a
/// chunked layout with no chunk dimension of 0, on which H5Dopen2 divides); same rules.
bool DatasetLayoutSound(hid_t loc, const char* name);

/// Whether HDF5 can open the file at path without trusting a damaged size: its
/// superblock is found and the root group's header (and its local heap) lie inside the
/// file. False also for what is not a regular file.
bool FileHeadersSound(const char* path);

/// Whether the header of the object at addr in loc's file, and the local heap it names,
/// lie inside the file (a version 2 header: true, HDF5 bounds it itself).
bool ObjectHeaderSound(hid_t loc, haddr_t addr);

/// The bytes of loc's file from its base address on (0 when they cannot be had): where a
/// dataset's contiguous values must end.
uint64_t FileBytesFromBase(hid_t loc);

}  // namespace f3d
