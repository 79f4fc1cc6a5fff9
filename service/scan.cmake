# Scan session, acquisition and image finishing.
add_library(quillet_service_scan STATIC
  ${CMAKE_CURRENT_LIST_DIR}/scan_session.cc
  ${CMAKE_CURRENT_LIST_DIR}/acquisition.cc
  ${CMAKE_CURRENT_LIST_DIR}/image_finishing.cc
  ${CMAKE_CURRENT_LIST_DIR}/bmp_file.cc)
target_link_libraries(quillet_service_scan PUBLIC quillet_service_log quillet_common
  quillet_sharedfile JPEG::JPEG)
if(TARGET quillet_twain_component)
  target_link_libraries(quillet_service_scan PUBLIC quillet_twain_component)
endif()
