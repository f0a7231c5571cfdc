# The portable build (scripts/build-portable): links the static libcurl, nghttp2, OpenSSL and
# zlib installed under DORVS_PORTABLE_PREFIX, and the C++ runtime, so that the binary needs
# only the C library. Defines CURL::libcurl and OpenSSL::Crypto in place of the system's.

set(DORVS_PORTABLE_PREFIX "/opt/deps" CACHE PATH "Where the portable build's static libraries are")

# The prefix is a folder of the build machine, also when cross-compiling: a toolchain file's
# CMAKE_FIND_ROOT_PATH must not re-root it.
set(dorvs_portable_libraries)
foreach(name curl nghttp2 ssl crypto z)
  find_library(DORVS_PORTABLE_LIB_${name} NAMES lib${name}.a
               PATHS ${DORVS_PORTABLE_PREFIX}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT DORVS_PORTABLE_LIB_${name})
    message(FATAL_ERROR "DORVS_PORTABLE: no lib${name}.a in ${DORVS_PORTABLE_PREFIX}/lib")
  endif()
  list(APPEND dorvs_portable_libraries ${DORVS_PORTABLE_LIB_${name}})
endforeach()

# What FindCURL would set, so that checks of libcurl's version hold for this one too.
file(STRINGS ${DORVS_PORTABLE_PREFIX}/include/curl/curlver.h dorvs_curl_version_line
     REGEX "^#define LIBCURL_VERSION \"[^\"]*\"")
string(REGEX REPLACE "^#define LIBCURL_VERSION \"([^\"]*)\".*" "\\1" CURL_VERSION_STRING
                     "${dorvs_curl_version_line}")
set(CURL_FOUND TRUE)
message(STATUS "DORVS_PORTABLE: libcurl ${CURL_VERSION_STRING} from ${DORVS_PORTABLE_PREFIX}")

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
add_library(CURL::libcurl INTERFACE IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${DORVS_PORTABLE_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${dorvs_portable_libraries};Threads::Threads;${CMAKE_DL_LIBS}")

# The file digests use OpenSSL's own library, the one libcurl links.
add_library(OpenSSL::Crypto INTERFACE IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${DORVS_PORTABLE_PREFIX}/include
  INTERFACE_LINK_LIBRARIES "${DORVS_PORTABLE_LIB_crypto};Threads::Threads;${CMAKE_DL_LIBS}")

# The code tells the portable build apart where it must (the search for CA bundles).
add_compile_definitions(DORVS_PORTABLE)
add_link_options(-static-libstdc++ -static-libgcc)
