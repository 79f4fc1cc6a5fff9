# The SANE bridge: a source plug-in that publishes every SANE device as a TWAIN source.
# Included by platform/twain/CMakeLists.txt (QUILLET_TWAIN_PLUGIN_FLAGS/LINK come from there).

# Everything but the export, so that tests link it without loading the plug-in.
add_library(quillet_sane_bridge_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sane_bridge_caps.cc
  ${CMAKE_CURRENT_LIST_DIR}/sane_bridge_image.cc
  ${CMAKE_CURRENT_LIST_DIR}/sane_bridge_names.cc
  ${CMAKE_CURRENT_LIST_DIR}/sane_bridge_options.cc
  ${CMAKE_CURRENT_LIST_DIR}/sane_bridge_sane.cc
  ${CMAKE_CURRENT_LIST_DIR}/sane_bridge_source.cc
  ${CMAKE_CURRENT_LIST_DIR}/sane_bridge_status.cc
  ${CMAKE_CURRENT_LIST_DIR}/sane_bridge_worker.cc)
target_compile_options(quillet_sane_bridge_core PRIVATE ${QUILLET_TWAIN_PLUGIN_FLAGS})
target_link_libraries(quillet_sane_bridge_core PUBLIC PkgConfig::SANE Threads::Threads)

add_library(quillet_sane_bridge MODULE ${CMAKE_CURRENT_LIST_DIR}/sane_bridge_entry.cc)
set_target_properties(quillet_sane_bridge PROPERTIES PREFIX "" SUFFIX ".ds")
target_compile_options(quillet_sane_bridge PRIVATE ${QUILLET_TWAIN_PLUGIN_FLAGS})
target_link_options(quillet_sane_bridge PRIVATE ${QUILLET_TWAIN_PLUGIN_LINK})
target_link_libraries(quillet_sane_bridge PRIVATE quillet_sane_bridge_core)

install(TARGETS quillet_sane_bridge LIBRARY DESTINATION ${QUILLET_PLATFORM_DIR})
