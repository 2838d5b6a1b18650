# morva_precompile(<target>)
# Precompiles the headers nearly every source includes: nlohmann/json (the
# largest by far) and the common standard headers. A library gets its own
# precompiled header; the test programs, one source file each, share one.
set(MORVA_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional> <span>
  <string> <string_view> <utility> <variant> <vector>
  <nlohmann/json.hpp>)

if(MORVA_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  # ccache caches objects built with a precompiled header only when it sees
  # the header's own include in the preprocessed text; the sloppiness it also
  # needs is set where ccache runs (the Makefile).
  add_compile_options(-fpch-preprocess)
endif()

function(morva_precompile target)
  if(MORVA_PCH)
    target_precompile_headers(${target} PRIVATE ${MORVA_PCH_HEADERS})
  endif()
endfunction()

# The first test program precompiles the headers, GoogleTest's included, and
# every later one reuses its result: each test is a single source file, for
# which a header of its own would cost more than it saves.
function(morva_precompile_test target)
  if(NOT MORVA_PCH)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY MORVA_TEST_PCH_OWNER)
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${MORVA_PCH_HEADERS} <gtest/gtest.h>)
    set_property(GLOBAL PROPERTY MORVA_TEST_PCH_OWNER ${target})
  endif()
endfunction()
