# Cross-compiles vira for 64-bit Windows with Debian's MinGW-w64 (the POSIX
# threads variant, which std::thread and std::mutex need). Libraries come
# from MinGW's own prefix (zlib) and from the cache scripts/setup-windows
# fills; scripts/build-windows passes this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VIRA_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VIRA_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VIRA_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VIRA_MINGW_HOST}-windres)

if(NOT VIRA_WINDOWS_DEPS)
  if(DEFINED ENV{VIRA_WINDOWS_DEPS})
    set(VIRA_WINDOWS_DEPS "$ENV{VIRA_WINDOWS_DEPS}")
  else()
    set(VIRA_WINDOWS_DEPS "$ENV{HOME}/.cache/vira-windows")
  endif()
endif()
set(VIRA_WINDOWS_DEPS "${VIRA_WINDOWS_DEPS}" CACHE PATH "the cache scripts/setup-windows fills")

set(CMAKE_FIND_ROOT_PATH /usr/${VIRA_MINGW_HOST} ${VIRA_WINDOWS_DEPS}/${VIRA_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe each: no libstdc++, libgcc or winpthread DLL to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs the test programs under Wine (scripts/test-windows sets the prefix).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
