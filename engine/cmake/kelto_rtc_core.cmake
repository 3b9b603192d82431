# kelto_rtc_core: the acceleration proxy service (service core, parameters, signals, controller, edge client, sockets,
# local proxies) above the base service.
qx_glob(_kelto_rtc_core_srcs ${KELTO_DIR}/rtc_core/*.cc)
list(REMOVE_ITEM _kelto_rtc_core_srcs ${KELTO_DIR}/rtc_core/runloop.cc)
add_library(kelto_rtc_core STATIC ${_kelto_rtc_core_srcs})
target_include_directories(kelto_rtc_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelto_rtc_core PUBLIC kelto_main kelto_facilities kelto_transport kelto_runtime kelto_base)
