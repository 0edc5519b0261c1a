// What only Linux has, for the POSIX platform layer (posix_*.cc): each an
// optional feature behind one macro, all on by default on Linux and all off
// with BZDELTA_PORTABLE_POSIX (the CMake option of the same name), the
// configuration other systems get:
//   BZDELTA_HAVE_AFFINITY       sched_getaffinity(): the processors this
//                               process may use (else the online count)
//   BZDELTA_HAVE_PROC_FS        /proc/loadavg and /proc/self/statm: the
//                               runnable threads (else unknown), the
//                               address space in use (else measured as the
//                               largest reservation still to be had)
//   BZDELTA_HAVE_MREMAP         mremap(): a mapping grows in place or moves
//                               without copying (else map, copy, unmap)
//   BZDELTA_HAVE_MADVISE_LINUX  MADV_POPULATE_WRITE and MADV_HUGEPAGE hints,
//                               MADV_DONTNEED to give pages back early
//   BZDELTA_HAVE_MAP_NORESERVE  MAP_NORESERVE for lazily committed mappings
#pragma once

#if defined(__linux__) && !defined(BZDELTA_PORTABLE_POSIX)
#define BZDELTA_HAVE_AFFINITY 1
#define BZDELTA_HAVE_PROC_FS 1
#define BZDELTA_HAVE_MREMAP 1
#define BZDELTA_HAVE_MADVISE_LINUX 1
#define BZDELTA_HAVE_MAP_NORESERVE 1
#endif
