# Fails when a source under LAYER_DIR includes a header under FORBIDDEN (a path prefix such
# as "app/"): the lower layer of the program may not reach into the one built on it.
# cmake -DLAYER_DIR=<dir> -DFORBIDDEN=<prefix> -P check_layer.cmake
file(GLOB_RECURSE sources "${LAYER_DIR}/*.h" "${LAYER_DIR}/*.cpp")
set(offenders "")
foreach(source IN LISTS sources)
  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]${FORBIDDEN}")
  if(lines)
    list(APPEND offenders "${source}: ${lines}")
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " listed)
  message(FATAL_ERROR "${LAYER_DIR} may not include from ${FORBIDDEN}:\n  ${listed}")
endif()
