# Run by the build (cmake -P) for one folder of the code, as cmake/Layers.cmake sets it up:
# fails, naming each file, line and what it includes, when a source of FOLDER includes a
# header of a folder other than its own and USES, or a header of an outside library in
# OWNED_HEADERS other than LIBRARY_HEADERS; touches STAMP when every include is allowed.
cmake_minimum_required(VERSION 3.18)
string(REPLACE "," ";" uses "${USES}")
string(REPLACE "," ";" libraryHeaders "${LIBRARY_HEADERS}")
string(REPLACE "," ";" owned "${OWNED_HEADERS}")

set(allowed "${FOLDER}/")
foreach(used ${uses})
  string(APPEND allowed ", ${used}/")
endforeach()

file(GLOB sources ${DIRECTORY}/*.cpp ${DIRECTORY}/*.hpp)
set(refused "")
foreach(source ${sources})
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include")
  get_filename_component(name ${source} NAME)
  foreach(line ${lines})
    if(line MATCHES "include[ \t]*\"([^\"]*)/[^\"/]*\"")
      string(REGEX REPLACE "/.*$" "" included "${CMAKE_MATCH_1}")
      if(NOT included STREQUAL FOLDER AND NOT included IN_LIST uses)
        list(APPEND refused "${FOLDER}/${name}: ${line}  (${FOLDER}/ may use only: ${allowed})")
      endif()
    elseif(line MATCHES "include[ \t]*<([^>/]*)/")
      set(included ${CMAKE_MATCH_1})
      if(included IN_LIST owned AND NOT included IN_LIST libraryHeaders)
        list(APPEND refused
             "${FOLDER}/${name}: ${line}  (${FOLDER}/ does not link the library of ${included}/)")
      endif()
    endif()
  endforeach()
endforeach()

if(refused)
  string(REPLACE ";" "\n  " listed "${refused}")
  message(FATAL_ERROR "Includes that ARCHITECTURE.md does not allow:\n  ${listed}")
endif()
file(TOUCH ${STAMP})
