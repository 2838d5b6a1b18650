# morva_embed_assets(<target> RULE_KEYS <json file> ASSETS <asset files...>)
# Each asset becomes a generated source defining
#   std::string_view morva::server::assets::<name>()
# (<name>: the file name with every character outside [A-Za-z0-9] turned into
# "_", so "app.js" gives app_js()). Two placeholders are filled in first, so
# the facts they stand for are written once: @MORVA_VERSION@ with the
# project's version and @MORVA_RULE_KEYS@ with the text of the RULE_KEYS file.
# The filled text is kept as <binary dir>/assets/<file name> (the tests read
# it). The embedded bytes are that text with every line ending turned into
# CR LF: the repository keeps LF, the server hands out the CR LF text, and
# nothing is read from disk at run time. A source is made again whenever its
# asset, the RULE_KEYS file or this step changes.
set(MORVA_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/EmbedAsset.cmake")

function(morva_embed_assets target)
  cmake_parse_arguments(ARG "" "RULE_KEYS" "ASSETS" ${ARGN})
  foreach(asset ${ARG_ASSETS})
    get_filename_component(file_name "${asset}" NAME)
    string(MAKE_C_IDENTIFIER "${file_name}" name)
    set(filled "${CMAKE_CURRENT_BINARY_DIR}/assets/${file_name}")
    set(output "${CMAKE_CURRENT_BINARY_DIR}/assets/${name}.cpp")
    add_custom_command(
      OUTPUT "${output}" "${filled}"
      COMMAND ${CMAKE_COMMAND} -DINPUT=${asset} -DFILLED=${filled} -DOUTPUT=${output} -DNAME=${name}
              -DVERSION=${PROJECT_VERSION} -DRULE_KEYS=${ARG_RULE_KEYS}
              -P "${MORVA_EMBED_SCRIPT}"
      DEPENDS "${asset}" "${ARG_RULE_KEYS}" "${MORVA_EMBED_SCRIPT}"
      COMMENT "Embedding ${file_name}"
      VERBATIM)
    target_sources(${target} PRIVATE "${output}")
    list(APPEND filled_assets "${filled}")
  endforeach()
  # The filled assets alone, for the script tests (`make nodetest`).
  add_custom_target(${target}_assets DEPENDS ${filled_assets})
endfunction()
