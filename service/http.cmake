add_library(quillet_service_http STATIC
  ${CMAKE_CURRENT_LIST_DIR}/http_routing.cc
  ${CMAKE_CURRENT_LIST_DIR}/http_frontend.cc)
target_link_libraries(quillet_service_http PUBLIC quillet_http quillet_service_log quillet_common)
