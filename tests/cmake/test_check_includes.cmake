# Runs cmake/CheckIncludes.cmake, as the build runs it, over small folders written here for
# each case, and fails unless it refuses exactly the includes that a folder may not make.
#
#   cmake -DSOURCE_DIR=<the project> -DWORK_DIR=<a scratch folder> -P test_check_includes.cmake
cmake_minimum_required(VERSION 3.18)

set(owned "curl,openssl,nlohmann")
set(failures "")

# Writes one file of the folder upload/ (or storage/, for library headers) with the given
# text, checks it with the given USES and library headers, and compares what the check says
# with expected (ALLOWED or REFUSED).
function(check_case name folder file text uses libraries expected)
  set(directory ${WORK_DIR}/${name}/${folder})
  file(REMOVE_RECURSE ${WORK_DIR}/${name})
  file(MAKE_DIRECTORY ${directory})
  file(WRITE ${directory}/${file} "${text}\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DUSES=${uses} -DLIBRARY_HEADERS=${libraries}
            -DOWNED_HEADERS=${owned} -DDIRECTORY=${directory}
            -DSTAMP=${WORK_DIR}/${name}/stamp -P ${SOURCE_DIR}/cmake/CheckIncludes.cmake
    RESULT_VARIABLE result
    OUTPUT_QUIET ERROR_VARIABLE said)
  if(result EQUAL 0)
    set(told ALLOWED)
  else()
    set(told REFUSED)
  endif()
  if(NOT told STREQUAL expected)
    set(failures "${failures}\n  ${name}: ${told}, expected ${expected}" PARENT_SCOPE)
  elseif(told STREQUAL REFUSED AND NOT said MATCHES "${folder}/${file}")
    set(failures "${failures}\n  ${name}: the refusal does not name ${folder}/${file}" PARENT_SCOPE)
  endif()
endfunction()

set(layers "storage,files,common")
check_case(own_folder upload a.cpp "#include \"upload/a.hpp\"" ${layers} "" ALLOWED)
check_case(used_folder upload a.cpp "#include \"storage/b.hpp\"" ${layers} "" ALLOWED)
check_case(standard_header upload a.cpp "#include <vector>" ${layers} "" ALLOWED)
check_case(unused_folder upload a.cpp "#include \"http/b.hpp\"" ${layers} "" REFUSED)
check_case(unused_folder_in_header upload a.hpp "#include \"http/b.hpp\"" ${layers} "" REFUSED)
check_case(spaced_directive upload a.cpp "  #  include \"terminal/b.hpp\"" ${layers} "" REFUSED)
check_case(no_uses upload a.cpp "#include \"common/b.hpp\"" "" "" REFUSED)
check_case(linked_library storage a.cpp "#include <nlohmann/json.hpp>" "http" nlohmann ALLOWED)
check_case(unlinked_library storage a.cpp "#include <curl/curl.h>" "http" nlohmann REFUSED)
check_case(unlinked_library_in_header storage a.hpp "#include <openssl/evp.h>" "http" nlohmann
           REFUSED)

if(failures)
  message(FATAL_ERROR "The include check judged these cases wrongly:${failures}")
endif()
