# The HTTP front end against nginx on loopback (bench/http_bench BUILD_DIR runs it).
add_executable(http_bench_server ${CMAKE_CURRENT_LIST_DIR}/http_bench_server.cc)
target_link_libraries(http_bench_server PRIVATE quillet_service_http)
