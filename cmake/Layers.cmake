# One library per folder of the code, made by dorvs_layer, which also states what the folder
# may use. That one statement both links the library and checks, at every build, each #include
# of the folder's sources: a folder may include its own headers, those of the folders it uses,
# and the headers of the outside libraries it links; anything else fails the build.
#
#   dorvs_layer(<folder> [USES <folder>...] [PUBLIC <library>...] [PRIVATE <library>...])
#
# makes the static library dorvs_<folder> from <folder>/*.cpp.

# The header folder of each outside library whose headers only the folders linking it may
# include.
set(DORVS_LIBRARY_HEADERS
  "CURL::libcurl=curl"
  "OpenSSL::Crypto=openssl"
  "nlohmann_json::nlohmann_json=nlohmann")

function(dorvs_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 layer "" "" "USES;PUBLIC;PRIVATE")
  set(directory ${PROJECT_SOURCE_DIR}/${folder})
  file(GLOB sources CONFIGURE_DEPENDS ${directory}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${directory}/*.hpp)
  set(target dorvs_${folder})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  list(TRANSFORM layer_USES PREPEND dorvs_ OUTPUT_VARIABLE used)
  target_link_libraries(${target} PUBLIC ${used} ${layer_PUBLIC}
                        PRIVATE ${layer_PRIVATE} dorvs_warnings)

  set(libraryHeaders "")
  foreach(library ${layer_PUBLIC} ${layer_PRIVATE})
    foreach(pair ${DORVS_LIBRARY_HEADERS})
      if(pair MATCHES "^${library}=(.+)$")
        list(APPEND libraryHeaders ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  set(owned "")
  foreach(pair ${DORVS_LIBRARY_HEADERS})
    string(REGEX REPLACE "^.*=" "" header ${pair})
    list(APPEND owned ${header})
  endforeach()
  string(REPLACE ";" "," uses "${layer_USES}")
  string(REPLACE ";" "," libraryHeaders "${libraryHeaders}")
  string(REPLACE ";" "," owned "${owned}")

  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/includes-checked.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DUSES=${uses}
            -DLIBRARY_HEADERS=${libraryHeaders} -DOWNED_HEADERS=${owned}
            -DDIRECTORY=${directory} -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    DEPENDS ${sources} ${headers} ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    COMMENT "Checking what ${folder}/ includes"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()
