// Visibility of the library's public surface.
//
// Our libraries (kvrbase and the format and GL libraries above it) are built with hidden
// visibility; only what hosts, the converter and the libraries above link against is
// marked KVR_API (classes then also export their type information, so a
// host can downcast across the library boundary).
#pragma once

#define KVR_API __attribute__((visibility("default")))
