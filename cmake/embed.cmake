# pelk_embed_files(<output.cpp> NAMESPACE <ns> BASE <dir> [HEADER <include>] FILES <relative paths...>)
# Generates, at build time, a C++ source that defines
#   const std::array<pelk_desktop::EmbeddedFile, N> <ns>::FILES
# holding every file's bytes in the given order. Nothing is read from disk at run time.
# HEADER names the header that declares FILES for its users: the source includes it, so a
# count there that no longer matches the list fails the build instead of dropping files.
set(PELK_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_script.cmake)

function(pelk_embed_files output)
  cmake_parse_arguments(ARG "" "NAMESPACE;BASE;HEADER" "FILES" ${ARGN})
  set(inputs "")
  foreach(rel IN LISTS ARG_FILES)
    list(APPEND inputs ${ARG_BASE}/${rel})
  endforeach()
  string(REPLACE ";" "|" files_arg "${ARG_FILES}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND}
      -DOUTPUT=${output} -DNAMESPACE=${ARG_NAMESPACE} -DBASE=${ARG_BASE} "-DHEADER=${ARG_HEADER}"
      "-DFILES=${files_arg}"
      -P ${PELK_EMBED_SCRIPT}
    DEPENDS ${inputs} ${PELK_EMBED_SCRIPT}
    COMMENT "Embedding ${ARG_NAMESPACE} files"
    VERBATIM)
endfunction()
