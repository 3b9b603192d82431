# kelto_kut_stream: kut streams (writers, readers, send cache, flow control, block coding), the session over a
# connection with its stream ids, schedulers and bidirectional pairs, and the session builder.
qx_glob(_kelto_kut_stream_srcs
  ${KELTO_DIR}/kut/stream/*.cc
  ${KELTO_DIR}/kut/network/session/*.cc)
add_library(kelto_kut_stream STATIC ${_kelto_kut_stream_srcs})
target_include_directories(kelto_kut_stream PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelto_kut_stream PUBLIC kelto_kut_handshake kelto_kut_core kelto_kut_base kelto_base)
