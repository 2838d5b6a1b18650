# Script mode:
#   cmake -DINPUT=<asset> -DFILLED=<filled asset> -DOUTPUT=<source.cpp> -DNAME=<identifier>
#         -DVERSION=<x.y.z> -DRULE_KEYS=<json file> -P EmbedAsset.cmake
# Writes FILLED, INPUT with its placeholders filled in, and a C++ source
# holding FILLED's bytes with CR LF line endings.
file(READ "${INPUT}" text)
file(READ "${RULE_KEYS}" rule_keys)
string(STRIP "${rule_keys}" rule_keys)
string(REPLACE "@MORVA_VERSION@" "${VERSION}" text "${text}")
string(REPLACE "@MORVA_RULE_KEYS@" "${rule_keys}" text "${text}")
# A mistyped placeholder would otherwise reach the browser or the agent.
if(text MATCHES "@MORVA_[A-Z_]*@")
  message(FATAL_ERROR "${INPUT}: unknown placeholder ${CMAKE_MATCH_0}")
endif()
file(WRITE "${FILLED}.tmp" "${text}")
file(COPY_FILE "${FILLED}.tmp" "${FILLED}" ONLY_IF_DIFFERENT)
file(REMOVE "${FILLED}.tmp")

file(READ "${FILLED}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Byte-aligned thanks to the commas: CR LF first folds to LF, so a file that
# already has CR LF does not get CR CR LF.
string(REPLACE "0x0d,0x0a," "0x0a," bytes "${bytes}")
string(REPLACE "0x0a," "0x0d,0x0a," bytes "${bytes}")
# Sixteen bytes a line keeps the generated source readable in a diff tool.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
set(text "// Generated from ${INPUT} by EmbedAsset.cmake; do not edit.\n")
string(APPEND text "#include <string_view>\n\n")
string(APPEND text "namespace morva::server::assets {\nnamespace {\n")
string(APPEND text "constexpr unsigned char kBytes[] = {\n    ${bytes}0x00};\n")
string(APPEND text "}  // namespace\n\n")
string(APPEND text "std::string_view ${NAME}() { return {reinterpret_cast<const char*>(kBytes), sizeof kBytes - 1}; }\n\n")
string(APPEND text "}  // namespace morva::server::assets\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
