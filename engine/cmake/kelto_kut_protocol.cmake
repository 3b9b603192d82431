# kelto_kut_protocol: the transport's frames, ack frames, data packets and initial packets.
qx_glob(_kelto_kut_protocol_srcs ${KELTO_DIR}/kut/protocol/*.cc)
add_library(kelto_kut_protocol STATIC ${_kelto_kut_protocol_srcs})
target_include_directories(kelto_kut_protocol PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelto_kut_protocol PUBLIC kelto_kut_crypto kelto_kut_base)
