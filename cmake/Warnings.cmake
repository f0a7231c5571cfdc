# Adds the project's warning flags to a target; errors when DORVS_WARNINGS_AS_ERRORS is on.
add_library(dorvs_warnings INTERFACE)
target_compile_options(dorvs_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  $<$<BOOL:${DORVS_WARNINGS_AS_ERRORS}>:-Werror>)
