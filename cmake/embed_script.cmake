# Run with cmake -P; see embed.cmake. Writes each file as a string literal of \x escapes,
# so any byte (UTF-8 text included) survives unchanged.
string(REPLACE "|" ";" files "${FILES}")
set(body "")
set(table "")
set(count 0)
set(declared "")
if(HEADER)
  set(declared "#include \"${HEADER}\"\n")
endif()
foreach(rel IN LISTS files)
  file(READ "${BASE}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND body "constexpr char file_${count}[] = \"${escaped}\";\n")
  string(APPEND table "    EmbeddedFile{\"${rel}\", std::string_view(file_${count}, ${size})},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${BASE}; do not edit.
#include \"core/embedded.h\"
${declared}
#include <array>

namespace ${NAMESPACE} {
namespace {
${body}}

extern const std::array<pelk_desktop::EmbeddedFile, ${count}> FILES;
const std::array<pelk_desktop::EmbeddedFile, ${count}> FILES = {{
${table}}};

}
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
