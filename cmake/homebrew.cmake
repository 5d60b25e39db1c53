# Puts Homebrew's libraries on CMAKE_PREFIX_PATH for the Mac build. Its prefix (/usr/local on
# Intel, /opt/homebrew on Apple silicon) holds fmt, spdlog and nlohmann-json. ICU, OpenSSL and
# curl are keg-only, each in its own prefix, as macOS has its own ICU, LibreSSL and libcurl (and
# the SDK's curl headers are older than PELK_CURL_MINIMUM); Qt's prefix holds its CMake files
# and macdeployqt. brew names the prefixes when it is installed (-DPELK_BREW=/usr/local/bin/brew
# picks the Intel one on Apple silicon); without it the usual prefixes are used where they exist.

set(PELK_HOMEBREW_KEGS qt icu4c openssl@3 curl)

find_program(PELK_BREW brew PATHS /usr/local/bin /opt/homebrew/bin)
set(homebrew_prefix)
set(keg_prefixes)
if(PELK_BREW)
  execute_process(COMMAND ${PELK_BREW} --prefix
    OUTPUT_VARIABLE homebrew_prefix OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${PELK_BREW} --prefix ${PELK_HOMEBREW_KEGS}
    OUTPUT_VARIABLE keg_prefixes OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" keg_prefixes "${keg_prefixes}")
else()
  # One prefix only, the build's architecture's first: the two hold the same libraries for
  # different architectures.
  if(CMAKE_OSX_ARCHITECTURES STREQUAL "arm64")
    set(candidates /opt/homebrew /usr/local)
  else()
    set(candidates /usr/local /opt/homebrew)
  endif()
  foreach(prefix IN LISTS candidates)
    if(IS_DIRECTORY ${prefix}/Cellar)
      set(homebrew_prefix ${prefix})
      list(TRANSFORM PELK_HOMEBREW_KEGS PREPEND ${prefix}/opt/ OUTPUT_VARIABLE keg_prefixes)
      break()
    endif()
  endforeach()
endif()

if(homebrew_prefix)
  # The kegs first, so their curl and OpenSSL are found before any other.
  foreach(prefix IN LISTS keg_prefixes homebrew_prefix)
    if(IS_DIRECTORY ${prefix})
      list(APPEND CMAKE_PREFIX_PATH ${prefix})
    endif()
  endforeach()
  message(STATUS "Libraries from Homebrew in ${homebrew_prefix}")

  # Homebrew's bottles hold the architecture of the prefix they are installed in, so a build for
  # another one fails at the link with "symbol(s) not found for architecture".
  if(homebrew_prefix STREQUAL "/opt/homebrew")
    set(homebrew_architecture arm64)
  else()
    set(homebrew_architecture x86_64)
  endif()
  if(NOT CMAKE_OSX_ARCHITECTURES STREQUAL homebrew_architecture)
    message(WARNING "Homebrew in ${homebrew_prefix} holds ${homebrew_architecture} libraries only, and this build "
      "is for ${CMAKE_OSX_ARCHITECTURES}: see docs/macos.md, \"Architectures\"")
  endif()
endif()
