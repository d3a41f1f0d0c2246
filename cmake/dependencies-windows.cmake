# The Windows build's dependencies: MinGW's zlib, the static libraries that
# scripts/setup-windows built from Debian's sources, and Debian's
# header-only libraries. Each gets the target name the Linux build uses, so
# the packages' CMakeLists.txt stay the same on both systems.
set(vira_prefix ${VIRA_WINDOWS_DEPS}/x86_64-w64-mingw32)
set(vira_headers ${VIRA_WINDOWS_DEPS}/headers)
if(NOT EXISTS ${vira_prefix}/lib/libsqlite3.a OR NOT EXISTS ${vira_headers}/boost)
  message(FATAL_ERROR "Windows dependencies missing in ${VIRA_WINDOWS_DEPS}: run scripts/setup-windows")
endif()

# gmtime_r and localtime_r, which MinGW declares only on request.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)

find_package(Threads REQUIRED)
# MinGW's import library would make every program need zlib1.dll beside it
# (Wine has one of its own, Windows has none).
set(ZLIB_USE_STATIC_LIBS ON)
if(ZLIB_LIBRARY_RELEASE MATCHES "\\.dll\\.a$")  # found so by an older configure
  unset(ZLIB_LIBRARY_RELEASE CACHE)
endif()
find_package(ZLIB REQUIRED)

set(OPENSSL_ROOT_DIR ${vira_prefix})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
# A static libcrypto needs the system libraries its DLL would have pulled in.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

function(vira_header_only name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${vira_headers}
                                           INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${vira_headers})
endfunction()

vira_header_only(fmt::fmt)
set_property(TARGET fmt::fmt APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
vira_header_only(CLI11::CLI11)
# Asio's Windows sockets come from Winsock.
vira_header_only(Boost::headers)
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS _WIN32_WINNT=0x0A00)

# Boost.JSON compiled once from its header-only form, as Debian's
# libboost-json does for Linux.
file(WRITE ${CMAKE_BINARY_DIR}/boost_json_src.cpp "#include <boost/json/src.hpp>\n")
add_library(vira_boost_json STATIC ${CMAKE_BINARY_DIR}/boost_json_src.cpp)
target_link_libraries(vira_boost_json PUBLIC Boost::headers)
add_library(Boost::json ALIAS vira_boost_json)

function(vira_static_library name file)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${vira_prefix}/lib/${file}
                                           INTERFACE_INCLUDE_DIRECTORIES ${vira_prefix}/include)
endfunction()
vira_static_library(PkgConfig::SQLITE3 libsqlite3.a)
vira_static_library(PkgConfig::FYAML libfyaml.a)

if(VIRA_TESTS)
  find_package(GTest REQUIRED)
endif()
