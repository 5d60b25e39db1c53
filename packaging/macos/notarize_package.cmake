# Run by cpack on the Mac when PELK_SIGN_IDENTITY is set in its environment: before packing
# (CPACK_PRE_BUILD_SCRIPTS) on the staged bundle, so the .dmg carries it signed and stapled and it
# opens offline once copied out; after packing (CPACK_POST_BUILD_SCRIPTS) on the .dmg.
# sign-and-notarize.sh does the work and stops cpack with its reason when it cannot.
if("$ENV{PELK_SIGN_IDENTITY}" STREQUAL "")
  message(STATUS "PELK_SIGN_IDENTITY is not set: the package is left unsigned (docs/macos.md)")
  return()
endif()

if(DEFINED CPACK_PACKAGE_FILES)
  set(targets ${CPACK_PACKAGE_FILES})
else()
  file(GLOB targets LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*.app")
  if(NOT targets)
    message(FATAL_ERROR "No .app bundle in ${CPACK_TEMPORARY_DIRECTORY} to sign")
  endif()
endif()
foreach(target IN LISTS targets)
  execute_process(COMMAND bash ${CPACK_PELK_SIGN_SCRIPT} ${target} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
