/* No mmap: libfyaml then reads its input files instead. */
#pragma once
#include <errno.h>
#include <stddef.h>
#include <sys/types.h>
#define PROT_READ 1
#define MAP_PRIVATE 2
#define MAP_FAILED ((void *)-1)
static inline void *mmap(void *a, size_t l, int p, int f, int fd, off_t o) {
  (void)a; (void)l; (void)p; (void)f; (void)fd; (void)o;
  errno = ENOSYS;
  return MAP_FAILED;
}
static inline int munmap(void *a, size_t l) {
  (void)a; (void)l;
  errno = ENOSYS;
  return -1;
}
