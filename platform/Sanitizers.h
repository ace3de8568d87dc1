// Which sanitizer the build runs under, for code that must tell it about stacks it
// switches itself (fibres). Both compilers announce AddressSanitizer and
// ThreadSanitizer differently: GCC by a macro, Clang through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KVR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVR_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define KVR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVR_TSAN 1
#endif
#endif

#ifndef KVR_ASAN
#define KVR_ASAN 0
#endif
#ifndef KVR_TSAN
#define KVR_TSAN 0
#endif
