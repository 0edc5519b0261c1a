/* Linked into the prebuilt Node.js module only (BZDELTA_PORTABLE).
 *
 * A module built against a new glibc asks for the newest version of each C
 * library symbol it uses, and a system with an older glibc then refuses to
 * load it. The few symbols here are the ones whose newest version is later
 * than 2.17; each gets a local definition that the module binds to at link
 * time, built on interfaces that glibc 2.17 already offered. None of
 * them is exported (the module's version script keeps only its entry
 * points). */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define LOCAL __attribute__((visibility("hidden")))

/* fstat, stat and lstat became real symbols in glibc 2.33; before,
 * <sys/stat.h> turned them into __fxstat, __xstat and __lxstat with the
 * structure version of the architecture: 1 on x86-64, 0 on the
 * architectures of the generic system-call table (aarch64). */
#if defined(__x86_64__)
#define STAT_VERSION 1
#elif defined(__aarch64__)
#define STAT_VERSION 0
#else
#error "glibc_compat.c: no structure version for stat on this architecture"
#endif
extern int __fxstat(int version, int fd, struct stat* buf);
extern int __xstat(int version, const char* path, struct stat* buf);
extern int __lxstat(int version, const char* path, struct stat* buf);
LOCAL int fstat(int fd, struct stat* buf) { return __fxstat(STAT_VERSION, fd, buf); }
LOCAL int fstat64(int fd, struct stat64* buf) {
  return __fxstat(STAT_VERSION, fd, (struct stat*)buf);
}
LOCAL int stat(const char* path, struct stat* buf) { return __xstat(STAT_VERSION, path, buf); }
LOCAL int stat64(const char* path, struct stat64* buf) {
  return __xstat(STAT_VERSION, path, (struct stat*)buf);
}
LOCAL int lstat(const char* path, struct stat* buf) { return __lxstat(STAT_VERSION, path, buf); }
LOCAL int lstat64(const char* path, struct stat64* buf) {
  return __lxstat(STAT_VERSION, path, (struct stat*)buf);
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

/* The thread functions moved from libpthread into libc in glibc 2.34 and
 * got a new version there; the old version is still defined, by libc from
 * 2.34 on and by libpthread before (which Node.js itself links on such
 * systems). Each wrapper calls the old version: the architecture's first
 * (GLIBC_2.2.5 on x86-64, GLIBC_2.17 on aarch64, whose port began there). */
#if defined(__x86_64__)
#define OLD_VERSION(name) __asm__(".symver " #name "_old, " #name "@GLIBC_2.2.5")
#elif defined(__aarch64__)
#define OLD_VERSION(name) __asm__(".symver " #name "_old, " #name "@GLIBC_2.17")
#endif

OLD_VERSION(pthread_create);
OLD_VERSION(pthread_join);
OLD_VERSION(pthread_detach);
OLD_VERSION(pthread_once);
OLD_VERSION(pthread_key_create);
OLD_VERSION(pthread_key_delete);
OLD_VERSION(pthread_getspecific);
OLD_VERSION(pthread_setspecific);

extern int pthread_create_old(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern int pthread_join_old(pthread_t, void**);
extern int pthread_detach_old(pthread_t);
extern int pthread_once_old(pthread_once_t*, void (*)(void));
extern int pthread_key_create_old(pthread_key_t*, void (*)(void*));
extern int pthread_key_delete_old(pthread_key_t);
extern void* pthread_getspecific_old(pthread_key_t);
extern int pthread_setspecific_old(pthread_key_t, const void*);

LOCAL int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                         void* arg) {
  return pthread_create_old(thread, attr, start, arg);
}
LOCAL int pthread_join(pthread_t thread, void** result) { return pthread_join_old(thread, result); }
LOCAL int pthread_detach(pthread_t thread) { return pthread_detach_old(thread); }
LOCAL int pthread_once(pthread_once_t* once, void (*init)(void)) {
  return pthread_once_old(once, init);
}
LOCAL int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  return pthread_key_create_old(key, destructor);
}
LOCAL int pthread_key_delete(pthread_key_t key) { return pthread_key_delete_old(key); }
LOCAL void* pthread_getspecific(pthread_key_t key) { return pthread_getspecific_old(key); }
/* The value is only stored, never read; the compiler's access attribute
 * on the declaration makes it think otherwise. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
LOCAL int pthread_setspecific(pthread_key_t key, const void* value) {
  return pthread_setspecific_old(key, value);
}
#pragma GCC diagnostic pop

/* glibc 2.30; the C++ runtime waits on a steady clock with it. Before 2.30
 * there is only the wait against the realtime clock, so a monotonic
 * deadline is turned into a realtime one; a clock step during the wait
 * then makes it end early or late, which every caller here (a wait in a
 * loop that checks its condition) tolerates. */
LOCAL int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                 const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(cond, mutex, deadline);
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  struct timespec mono, real;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &real);
  long long ns = (long long)(deadline->tv_sec - mono.tv_sec) * 1000000000LL +
                 (deadline->tv_nsec - mono.tv_nsec);
  if (ns < 0) ns = 0;
  ns += real.tv_nsec;
  struct timespec at = {real.tv_sec + (time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
  return pthread_cond_timedwait(cond, mutex, &at);
}
