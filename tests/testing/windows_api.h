// The Windows API for test helpers that call it directly.
#pragma once

#ifdef _WIN32
#include <windows.h>
#undef ReplaceFile  // winbase.h's macro would rename platform::ReplaceFile
#endif
