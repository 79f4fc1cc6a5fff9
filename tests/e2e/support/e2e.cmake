# The end-to-end support: include this from a suite's CMakeLists.txt, link quillet_e2e_support
# and register the suite with quillet_add_e2e_test(<target> [RESOURCE_LOCK <locks>...]).
include_guard(GLOBAL)

add_library(quillet_e2e_support STATIC ${CMAKE_CURRENT_LIST_DIR}/e2e.cc)
target_link_libraries(quillet_e2e_support PUBLIC GTest::gtest Threads::Threads)
target_compile_definitions(quillet_e2e_support PRIVATE
  QUILLET_E2E_BUILD_DIR="${CMAKE_BINARY_DIR}"
  QUILLET_E2E_CMAKE="${CMAKE_COMMAND}")

# Installs the build once per test run into a prefix that every e2e test uses.
set(QUILLET_E2E_PREFIX "${CMAKE_BINARY_DIR}/e2e-prefix" CACHE INTERNAL "")
add_test(NAME quillet_e2e_install
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${QUILLET_E2E_PREFIX})
set_tests_properties(quillet_e2e_install PROPERTIES FIXTURES_SETUP quillet_e2e_install)

function(quillet_add_e2e_test target)
  cmake_parse_arguments(E2E "" "" "RESOURCE_LOCK" ${ARGN})
  set(props FIXTURES_REQUIRED quillet_e2e_install
            ENVIRONMENT "QUILLET_E2E_PREFIX=${QUILLET_E2E_PREFIX}"
            TIMEOUT 600)
  if(E2E_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${E2E_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${target}." PROPERTIES ${props}
    DISCOVERY_TIMEOUT 60)
endfunction()
