# Test plumbing shared by every folder: GoogleTest from Debian's source package,
# built by whichever toolchain configures us; tests that run natively or under Wine.
enable_testing()

if(NORVANE_SANITIZE)
  list(JOIN NORVANE_SANITIZE "," _norvane_san)
  add_compile_options(-fsanitize=${_norvane_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_norvane_san})
endif()

if(NORVANE_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

if(WIN32)
  find_program(NORVANE_WINE NAMES wine64 wine REQUIRED)
  set(NORVANE_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(NORVANE_WINE_RUN ${CMAKE_SOURCE_DIR}/testing/wine/run.sh)
  # One fresh, private prefix per ctest run: created by a fixture, used by every Wine test.
  add_test(NAME wine_prefix_create
           COMMAND ${CMAKE_SOURCE_DIR}/testing/wine/prefix.sh create ${NORVANE_WINE_PREFIX} ${NORVANE_WINE})
  set_tests_properties(wine_prefix_create PROPERTIES FIXTURES_SETUP wine_prefix)
  add_test(NAME wine_prefix_stop
           COMMAND ${CMAKE_SOURCE_DIR}/testing/wine/prefix.sh stop ${NORVANE_WINE_PREFIX} ${NORVANE_WINE})
  set_tests_properties(wine_prefix_stop PROPERTIES FIXTURES_CLEANUP wine_prefix)
endif()

# norvane_add_test(<name> SOURCES ... [LIBS ...] [ARGS ...] [WINE_ONLY])
# Builds a GoogleTest executable and registers it with ctest: natively, or under
# Wine in the run's private prefix when cross-compiling.
function(norvane_add_test name)
  if(NOT NORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  norvane_register_test(${name} ${name} ${T_ARGS})
endfunction()

# norvane_register_test(<test name> <target> [args...]): ctest entry for any program target.
function(norvane_register_test test target)
  if(WIN32)
    add_test(NAME ${test}
             COMMAND ${NORVANE_WINE_RUN} ${NORVANE_WINE_PREFIX} ${NORVANE_WINE} $<TARGET_FILE:${target}> ${ARGN})
    set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED wine_prefix LABELS wine)
    norvane_wine_timeout(${test} 300)
  else()
    add_test(NAME ${test} COMMAND ${target} ${ARGN})
  endif()
endfunction()

# norvane_wine_timeout(<test> <seconds>): ctest's time-out for a program run under
# Wine, told to its runner too: a program still running after two thirds of it has
# every Wine thread's stack printed and is ended with a message, where ctest would
# kill it without a word (testing/wine/watched.sh). Keeps the test's environment.
function(norvane_wine_timeout test seconds)
  get_test_property(${test} ENVIRONMENT environment)
  if(NOT environment)
    set(environment "")
  endif()
  list(APPEND environment "NORVANE_TEST_TIMEOUT=${seconds}")
  set_tests_properties(${test} PROPERTIES TIMEOUT ${seconds} ENVIRONMENT "${environment}")
endfunction()

# norvane_add_fuzzer(<name> SOURCES ... [LIBS ...]): a libFuzzer target, run by ctest
# for NORVANE_FUZZ_SECONDS with a scratch corpus. Longer runs are done by hand.
function(norvane_add_fuzzer name)
  if(NOT NORVANE_FUZZ OR WIN32)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${NORVANE_FUZZ_SECONDS} -rss_limit_mb=2048 -print_final_stats=0 ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()

# norvane_add_benchmark(<name> SOURCES ... [LIBS ...]): built in the bench preset, run by hand.
function(norvane_add_benchmark name)
  if(NOT NORVANE_BENCH OR WIN32)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
