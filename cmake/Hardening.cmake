# Builds every configuration but Debug with the hardening that Debian's
# `DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags` asks for, so a plain `cmake` build
# gets it without any environment: stack protector, stack clash and control flow
# protection, _FORTIFY_SOURCE (which needs optimisation, hence not Debug), full RELRO with
# immediate binding, and a position independent executable.
# The sanitizer and fuzzing builds are left as they are: they bring their own
# instrumentation, and hardening-check is run on the packaged binary only.
# Include it before the targets are defined.

if(DORVS_SANITIZE OR DORVS_FUZZ)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

# Each flag only where the compiler takes it: -fcf-protection, for one, exists on x86 only.
set(DORVS_HARDENING_COMPILE_FLAGS)
foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "DORVS_HAS${flag}" supported)
  check_cxx_compiler_flag(${flag} ${supported})
  if(${supported})
    list(APPEND DORVS_HARDENING_COMPILE_FLAGS ${flag})
  endif()
endforeach()
# A compiler that defines _FORTIFY_SOURCE itself (Ubuntu's does) would warn of a redefinition.
list(APPEND DORVS_HARDENING_COMPILE_FLAGS -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)

foreach(flag ${DORVS_HARDENING_COMPILE_FLAGS})
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
endforeach()
add_link_options($<$<NOT:$<CONFIG:Debug>>:LINKER:-z,relro,-z,now>)

check_pie_supported(OUTPUT_VARIABLE DORVS_PIE_MESSAGE LANGUAGES CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(FATAL_ERROR "The compiler cannot link a position independent executable: ${DORVS_PIE_MESSAGE}")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
