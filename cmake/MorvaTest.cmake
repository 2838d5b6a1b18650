# morva_add_test(<file.cpp> LIBS <targets...>)
# Builds one GoogleTest file into its own executable and registers every test in it
# with CTest, so `ctest -R <Suite>` picks single suites. The target is named after
# the package and the file (morva_server_router_test), so two packages may each
# have a test file of one name; the program keeps the file's name, in the
# package's build folder. Sets MORVA_TEST_TARGET in the caller's scope.
include(GoogleTest)

function(morva_add_test source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  get_filename_component(name "${source}" NAME_WE)
  get_filename_component(package "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  string(MAKE_C_IDENTIFIER "${package}_${name}" target)
  add_executable(${target} "${source}")
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  morva_precompile_test(${target})
  # No test may touch a real home folder: HOME points into the build tree and
  # USERPROFILE is removed; tests that write files make their own temporary home.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "HOME=${CMAKE_BINARY_DIR}/test-home"
               ENVIRONMENT_MODIFICATION "USERPROFILE=unset:")
  set(MORVA_TEST_TARGET ${target} PARENT_SCOPE)
endfunction()
