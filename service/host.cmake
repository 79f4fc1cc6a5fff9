# The service host: the service module with its start-up (quillet_service_host) and the program
# QuilletService, which links every quillet_service_* library of the service.
add_library(quillet_service_host STATIC ${CMAKE_CURRENT_LIST_DIR}/quillet_server.cc)
target_link_libraries(quillet_service_host PUBLIC quillet_scm quillet_service_log quillet_common
  $<TARGET_NAME_IF_EXISTS:quillet_twain_component>
  $<TARGET_NAME_IF_EXISTS:quillet_http>)
# Each concern is used once its library exists; until then the host's stand-ins take its place.
target_compile_definitions(quillet_service_host PRIVATE
  $<$<TARGET_EXISTS:quillet_twain_component>:QUILLET_HAVE_TWAIN=1>
  $<$<TARGET_EXISTS:quillet_http>:QUILLET_HAVE_HTTP_SERVER=1>
  $<$<TARGET_EXISTS:quillet_service_http>:QUILLET_HAVE_FRONTEND=1>
  $<$<TARGET_EXISTS:quillet_service_capability>:QUILLET_HAVE_CAPABILITY=1>
  $<$<TARGET_EXISTS:quillet_service_scan>:QUILLET_HAVE_SCAN=1>)

add_executable(QuilletService ${CMAKE_CURRENT_LIST_DIR}/main.cc)
target_link_libraries(QuilletService PRIVATE quillet_service_host Boost::headers)
install(TARGETS QuilletService RUNTIME DESTINATION ${QUILLET_PROGRAM_DIR})

# The other concerns' fragments may come after this one: link them once all are defined.
function(quillet_link_service_libraries)
  get_property(targets DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    if(t MATCHES "^quillet_service_" AND NOT t STREQUAL "quillet_service_host")
      get_target_property(type ${t} TYPE)
      if(type MATCHES "LIBRARY")
        target_link_libraries(quillet_service_host PUBLIC ${t})
      endif()
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL quillet_link_service_libraries)
