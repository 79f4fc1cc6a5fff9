# Image finishing against cjpeg on Letter pages (finishing_bench --runs N).
add_executable(finishing_bench ${CMAKE_CURRENT_LIST_DIR}/finishing_bench.cc)
target_link_libraries(finishing_bench PRIVATE quillet_service_scan)

# The service's peak memory during a 600 dpi Letter colour scan. It drives the installed service
# with the end-to-end tests' machine helpers, which are defined later (tests/e2e), so the target
# is added once the whole tree has been read.
function(quillet_add_finishing_service_bench)
  if(TARGET quillet_e2e_support)
    add_executable(finishing_service_bench
      ${CMAKE_SOURCE_DIR}/bench/finishing_service_bench.cc)
    target_link_libraries(finishing_service_bench PRIVATE quillet_e2e_support)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quillet_add_finishing_service_bench)
