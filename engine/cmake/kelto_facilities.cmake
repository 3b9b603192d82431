# kelto_facilities: the engine's services above its transports (access-point client, its factory and C interface,
# the reporting link, the run-loop wrapper) and the deployment settings they read.
qx_glob(_kelto_facilities_srcs ${KELTO_DIR}/facilities/*.cc ${KELTO_DIR}/facilities/impl/ap/*.cc)
list(APPEND _kelto_facilities_srcs ${KELTO_DIR}/rtc_core/runloop.cc)
add_library(kelto_facilities STATIC ${_kelto_facilities_srcs})
target_include_directories(kelto_facilities PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelto_facilities PUBLIC kelto_transport kelto_runtime kelto_crypto kelto_base)
