# Tests of the Windows build (mingw-w64), run under Wine through the
# toolchain's emulator. Included from tests/CMakeLists.txt under WIN32.

# One ctest entry per test program: listing the tests of each program at
# build time would start Wine once per program and target.
function(halvoran_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE halvoran_flags ${T_LIBS} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_property(GLOBAL APPEND PROPERTY HALVORAN_WINDOWS_TEST_PROGRAMS ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT
    "HALVORAN_BIN=${CMAKE_BINARY_DIR}/bin;HALVORAN_SOURCE=${CMAKE_SOURCE_DIR};WINEDEBUG=-all")
endfunction()

# Test directories whose programs need no POSIX process, socket or
# environment helpers (tests/base sets TZ with setenv).
set(_portable agent config flags jsonpath logging windows)
foreach(_d ${_portable})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
    add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/${_d} ${CMAKE_CURRENT_BINARY_DIR}/${_d})
  endif()
endforeach()

# What the Wine tests run, built by scripts/build-windows: the programs, the
# test programs above and the helpers of the Windows tests.
get_property(_wine_tests GLOBAL PROPERTY HALVORAN_WINDOWS_TEST_PROGRAMS)
add_custom_target(halvoran_wine_programs)
add_dependencies(halvoran_wine_programs halvoran-agent halvoran-installer halvoran-test-service
  halvoran-win-probe ${_wine_tests})
