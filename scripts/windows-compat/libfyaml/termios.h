/* No POSIX terminal: libfyaml's raw-mode and size queries fail, and its
   diagnostics stay uncoloured. */
#pragma once
#include <errno.h>
struct termios { unsigned c_iflag, c_oflag, c_cflag, c_lflag; };
#define TCSANOW 0
static inline int tcgetattr(int fd, struct termios *t) { (void)fd; (void)t; errno = ENOTTY; return -1; }
static inline int tcsetattr(int fd, int a, const struct termios *t) { (void)fd; (void)a; (void)t; errno = ENOTTY; return -1; }
static inline void cfmakeraw(struct termios *t) { (void)t; }
