# kelto_transport: the transport framework (facility table and its wrappers, the libevent shim and default facility,
# UDP links, TCP and TLS transports, factory, helper and C interface).
qx_glob(_kelto_transport_srcs ${KELTO_DIR}/transport/*.cc ${KELTO_DIR}/transport/shim/*.cc)
add_library(kelto_transport STATIC ${_kelto_transport_srcs})
target_include_directories(kelto_transport PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelto_transport PUBLIC kelto_kut_stream kelto_runtime kelto_worker kelto_crypto kelto_net kelto_base
                      PkgConfig::KELTO_LIBEVENT)
