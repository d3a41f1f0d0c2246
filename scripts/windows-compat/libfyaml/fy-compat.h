/* Included before every libfyaml source when it is built for Windows.
   The page size only sizes read chunks; any reasonable value works. */
#pragma once
#include <unistd.h>
#define _SC_PAGESIZE 30
static inline long fy_compat_sysconf(int name) { (void)name; return 4096; }
#define sysconf fy_compat_sysconf
