/* Linked into the prebuilt Node.js module only (BZDELTA_PORTABLE).
 *
 * A module built against a new glibc asks for the newest version of each C
 * library symbol it uses, and a system with an older glibc then refuses to
 * load it. The few symbols here are the ones whose newest version is later
 * than 2.17; each gets a local definition that the module binds to at link
 * time, built on interfaces that glibc has offered since 2.2.5. None of
 * them is exported (the module's version script keeps only its entry
 * points). */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define LOCAL __attribute__((visibility("hidden")))

/* fstat became a real symbol in glibc 2.33; before, <sys/stat.h> turned it
 * into __fxstat with the structure version 1 (x86-64). */
extern int __fxstat(int version, int fd, struct stat* buf);
LOCAL int fstat(int fd, struct stat* buf) { return __fxstat(1, fd, buf); }
LOCAL int fstat64(int fd, struct stat64* buf) {
  return __fxstat(1, fd, (struct stat*)buf);
}

/* Read by the C++ runtime's reference counting (glibc 2.32). 0 means "more
 * than one thread may run", which is always correct: atomic operations are
 * then always used. */
LOCAL char __libc_single_threaded = 0;

/* The C++ runtime's std::random_device refers to these (glibc 2.25, 2.36);
 * the engine does not use it. Both are kept working through the getrandom
 * system call. */
LOCAL int getentropy(void* buffer, size_t length) {
  if (length > 256) {
    errno = EIO;
    return -1;
  }
  unsigned char* p = buffer;
  while (length > 0) {
    long n = syscall(SYS_getrandom, p, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    length -= (size_t)n;
  }
  return 0;
}

LOCAL uint32_t arc4random(void) {
  uint32_t value = 0;
  while (getentropy(&value, sizeof value) != 0) {
  }
  return value;
}
