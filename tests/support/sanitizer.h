// BZDELTA_ASAN: defined when this file is compiled with AddressSanitizer
// (gcc's and clang's spellings of the check).
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BZDELTA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(BZDELTA_ASAN)
#define BZDELTA_ASAN 1
#endif
