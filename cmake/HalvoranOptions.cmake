# Compiler flags shared by every target of the project.
add_library(halvoran_flags INTERFACE)
target_compile_options(halvoran_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 warns falsely on coroutine frames, std::variant moves and inlined
  # std::string copies (bug 105329).
  target_compile_options(halvoran_flags INTERFACE -Wno-maybe-uninitialized -Wno-mismatched-new-delete
    -Wno-dangling-pointer -Wno-restrict)
endif()
if(HALVORAN_WERROR)
  target_compile_options(halvoran_flags INTERFACE -Werror)
endif()
target_compile_definitions(halvoran_flags INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_CONCEPTS)
target_include_directories(halvoran_flags INTERFACE ${CMAKE_SOURCE_DIR}/src)

if(HALVORAN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot instrument calls through Asio's coroutine frames.
    add_compile_options(-fno-sanitize=function)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

# halvoran_fuzzer(name SOURCES ... LIBS ...): a libFuzzer target, built only
# with HALVORAN_FUZZ under clang. Seeds live in a corpus/ directory next to it.
function(halvoran_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT HALVORAN_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE halvoran_flags ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# halvoran_test(name SOURCES ... LIBS ... [LABELS ...]): a GoogleTest binary
# whose tests ctest lists one by one.
function(halvoran_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # With HALVORAN_UNIT_TESTS_ONLY, other tests stay defined (so settings made
  # on them still apply) but are neither built by default nor registered.
  set(_skip OFF)
  if(HALVORAN_UNIT_TESTS_ONLY AND NOT "unit" IN_LIST T_LABELS)
    set(_skip ON)
  endif()
  if(_skip)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
  else()
    add_executable(${name} ${T_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE halvoran_flags ${T_LIBS} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(_skip)
    return()
  endif()
  # The test support library knows where the programs and sources are; the
  # environment (HALVORAN_BIN, HALVORAN_SOURCE) may point elsewhere.
  # (One variable only: gtest_discover_tests splits property lists.)
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "HALVORAN_BIN=${CMAKE_BINARY_DIR}/bin"
    DISCOVERY_TIMEOUT 60)
endfunction()
