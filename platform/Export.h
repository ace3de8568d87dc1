// Visibility of the library's public surface.
//
// kvrcore is built with hidden visibility; only what hosts and the converter link
// against is marked KVR_API (classes then also export their type information, so a
// host can downcast across the library boundary).
#pragma once

#define KVR_API __attribute__((visibility("default")))
