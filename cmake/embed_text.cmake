# Writes OUT_CPP: the text of the file IN as the function FUNCTION (a std::string_view) in
# NAMESPACE, linked into the program.
# Run as: cmake -DIN=... -DOUT_CPP=... -DNAMESPACE=... -DFUNCTION=... -P embed_text.cmake
get_filename_component(name "${IN}" NAME)
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR n "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT_CPP}.tmp"
"// Generated from ${name}; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\nnamespace {\nconst unsigned char kText[] = {${bytes}0x00};\n}  // namespace\n\nstd::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kText), ${n}}; }\n\n}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUT_CPP}.tmp" "${OUT_CPP}")
