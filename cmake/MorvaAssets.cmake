# morva_embed_assets(<target> <asset files...>)
# Each asset becomes a generated source defining
#   std::string_view morva::server::assets::<name>()
# (<name>: the file name with every character outside [A-Za-z0-9] turned into
# "_", so "app.js" gives app_js()). The bytes are the file's with every line
# ending turned into CR LF: the repository keeps LF, the server hands out the
# CR LF text, and nothing is read from disk at run time. A source is made again
# whenever its asset or this step changes.
set(MORVA_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/EmbedAsset.cmake")

function(morva_embed_assets target)
  foreach(asset ${ARGN})
    get_filename_component(file_name "${asset}" NAME)
    string(MAKE_C_IDENTIFIER "${file_name}" name)
    set(output "${CMAKE_CURRENT_BINARY_DIR}/assets/${name}.cpp")
    add_custom_command(
      OUTPUT "${output}"
      COMMAND ${CMAKE_COMMAND} -DINPUT=${asset} -DOUTPUT=${output} -DNAME=${name}
              -P "${MORVA_EMBED_SCRIPT}"
      DEPENDS "${asset}" "${MORVA_EMBED_SCRIPT}"
      COMMENT "Embedding ${file_name}"
      VERBATIM)
    target_sources(${target} PRIVATE "${output}")
  endforeach()
endfunction()
