add_library(quillet_service_log STATIC ${CMAKE_CURRENT_LIST_DIR} /
            log.cc ${CMAKE_CURRENT_LIST_DIR} / main_loop.cc)
    target_link_libraries(quillet_service_log PUBLIC quillet_common quillet_sharedfile
                              quillet_eventlog Boost::headers Threads::Threads)
