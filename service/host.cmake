# The service host: the service module with its start-up (quillet_service_host) and the program
# QuilletService.
add_library(quillet_service_host STATIC ${CMAKE_CURRENT_LIST_DIR}/quillet_server.cc)
target_link_libraries(quillet_service_host PUBLIC quillet_scm quillet_service_log quillet_common
  quillet_twain_component quillet_http)

add_executable(QuilletService ${CMAKE_CURRENT_LIST_DIR}/main.cc)
target_link_libraries(QuilletService PRIVATE quillet_service_host Boost::headers)
install(TARGETS QuilletService RUNTIME DESTINATION ${QUILLET_PROGRAM_DIR})

# The concerns' fragments (capability, http, scan) sort after this one: link them once the
# whole folder has been read.
function(quillet_link_service_libraries)
  target_link_libraries(quillet_service_host PUBLIC quillet_service_capability
    quillet_service_http quillet_service_scan)
endfunction()
cmake_language(DEFER CALL quillet_link_service_libraries)
