// Whether this build runs under a sanitizer, for the code and tests that must
// step aside for one. gcc defines __SANITIZE_*__; clang answers __has_feature.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(hwaddress_sanitizer)
#define HV_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer)
#define HV_THREAD_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_HWADDRESS__)
#ifndef HV_ADDRESS_SANITIZER
#define HV_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__) && !defined(HV_THREAD_SANITIZER)
#define HV_THREAD_SANITIZER 1
#endif

// For a function whose handler catches abi::__forced_unwind (a thread being
// ended) to let it through: there is no object behind that exception, and
// gcc's undefined-behaviour sanitizer stops the process at the handler's
// reference to it. Clang's does not check it.
#if defined(__GNUC__) && !defined(__clang__)
#define HV_CATCHES_THREAD_END __attribute__((no_sanitize("undefined")))
#else
#define HV_CATCHES_THREAD_END
#endif
