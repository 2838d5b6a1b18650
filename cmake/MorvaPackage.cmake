# morva_package(<target> LIBS <public deps...> [PRIVATE_LIBS <private deps...>] [TEST_LIBS <extra test deps...>])
# One static library from every .cpp under src/ (subfolders included), its public
# headers under include/, and one test executable per tests/*_test.cpp.
function(morva_package target)
  cmake_parse_arguments(ARG "" "" "LIBS;PRIVATE_LIBS;TEST_LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target}
    PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  morva_precompile(${target})
  if(MORVA_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
    foreach(test ${tests})
      morva_add_test(${test} LIBS ${target} ${ARG_TEST_LIBS})
      target_include_directories(${MORVA_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    endforeach()
  endif()
endfunction()
