// A test-only LD_PRELOAD library that makes a disk fail on demand: while the file named by
// QX_FAULT_TRIGGER exists, every write to a file whose path ends with QX_FAULT_SUFFIX
// fails with EIO, as a failing or unwritable disk makes it fail. Other writes pass through.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

bool Failing(int fd) {
  const char* trigger = getenv("QX_FAULT_TRIGGER");
  const char* suffix = getenv("QX_FAULT_SUFFIX");
  if (trigger == nullptr || suffix == nullptr || access(trigger, F_OK) != 0) return false;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const size_t len = strlen(suffix);
  return static_cast<size_t>(n) >= len && strcmp(path + n - len, suffix) == 0;
}

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
  static auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if (Failing(fd)) {
    errno = EIO;
    return -1;
  }
  return next(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  static auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (Failing(fd)) {
    errno = EIO;
    return -1;
  }
  return next(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  static auto next = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  if (Failing(fd)) {
    errno = EIO;
    return -1;
  }
  return next(fd, buf, count, offset);
}

}  // extern "C"
