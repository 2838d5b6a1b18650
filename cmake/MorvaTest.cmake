# morva_add_test(<file.cpp> LIBS <targets...>)
# Builds one GoogleTest file into its own executable and registers every test in it
# with CTest, so `ctest -R <Suite>` picks single suites.
include(GoogleTest)

function(morva_add_test source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  get_filename_component(name "${source}" NAME_WE)
  add_executable(${name} "${source}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  # No test may touch a real home folder: HOME points into the build tree and
  # USERPROFILE is removed; tests that write files make their own temporary home.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "HOME=${CMAKE_BINARY_DIR}/test-home"
               ENVIRONMENT_MODIFICATION "USERPROFILE=unset:")
endfunction()
