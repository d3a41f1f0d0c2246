/* Used by libfyaml's terminal queries only: no terminal answers on Windows. */
#pragma once
#include <errno.h>
#include <sys/time.h>
typedef struct { unsigned long bits[1]; } fd_set;
#define FD_ZERO(s) ((s)->bits[0] = 0)
#define FD_SET(fd, s) ((s)->bits[0] |= 1ul << ((fd) & 63))
#define FD_ISSET(fd, s) (((s)->bits[0] >> ((fd) & 63)) & 1ul)
static inline int select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *t) {
  (void)n; (void)r; (void)w; (void)e; (void)t;
  errno = ENOSYS;
  return -1;
}
