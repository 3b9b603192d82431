# kelto_main: the engine's base service with its context, process globals, event bus, network monitor, cache files,
# cache manager and configuration engine, the platform stand-ins they rest on, the remote configuration with the
# predefined lists and the access-point address manager, crash capture and bookkeeping, and the acceleration service's
# report events with their reporter.
qx_glob(_kelto_main_srcs ${KELTO_DIR}/main/*.cc ${KELTO_DIR}/main/platform/*.cc ${KELTO_DIR}/sys/apple/*.cc
  ${KELTO_DIR}/facilities/miscellaneous/*.cc ${KELTO_DIR}/rtc_core/report/*.cc ${KELTO_DIR}/rtc_core/ap/*.cc)
add_library(kelto_main STATIC ${_kelto_main_srcs})
target_include_directories(kelto_main PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelto_main PUBLIC kelto_runtime kelto_worker kelto_net kelto_base kelto_facilities kelto_argus
                      Threads::Threads)
target_link_libraries(kelto_main PUBLIC kelto_diag)
