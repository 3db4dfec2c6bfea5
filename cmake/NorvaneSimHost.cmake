# The simulated Windows host for tests that need real adapter and route tables:
# a network namespace of its own per ctest run, our netsh/route/ipconfig stand-ins
# and a Wine prefix that lives inside the namespace (testing/simhost/).
if(WIN32 AND NORVANE_TESTS)
  set(NORVANE_SIMHOST_DIR ${CMAKE_BINARY_DIR}/simhost)
  set(NORVANE_SIMHOST ${CMAKE_SOURCE_DIR}/testing/simhost/simhost.sh)
  add_test(NAME simhost_up COMMAND ${NORVANE_SIMHOST} up ${NORVANE_SIMHOST_DIR} ${NORVANE_WINE})
  set_tests_properties(simhost_up PROPERTIES FIXTURES_SETUP simhost RESOURCE_LOCK simhost TIMEOUT 180)
  add_test(NAME simhost_down COMMAND ${NORVANE_SIMHOST} down ${NORVANE_SIMHOST_DIR})
  set_tests_properties(simhost_down PROPERTIES FIXTURES_CLEANUP simhost RESOURCE_LOCK simhost)
endif()

# norvane_add_simhost_test(<name> SOURCES ... [LIBS ...]): a GoogleTest program run
# under Wine inside the simulated host, one at a time (they share its tables).
function(norvane_add_simhost_test name)
  if(NOT WIN32 OR NOT NORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} norvane_simhost_client GTest::gmock GTest::gtest_main)
  add_dependencies(${name} simhost_netsh simhost_route simhost_ipconfig)
  add_test(NAME ${name} COMMAND ${NORVANE_SIMHOST} test ${NORVANE_SIMHOST_DIR} ${NORVANE_WINE} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED simhost RESOURCE_LOCK simhost
                                         LABELS "wine;simhost")
  norvane_wine_timeout(${name} 120)
endfunction()
