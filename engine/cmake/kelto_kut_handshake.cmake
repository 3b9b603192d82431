# kelto_kut_handshake: the server's key-exchange manager, proofs and configuration cache, the client and server
# handshakes, and the builders and acceptors that turn a handshake into a kut connection.
qx_glob(_kelto_kut_handshake_srcs
  ${KELTO_DIR}/kut/crypto/server/*.cc
  ${KELTO_DIR}/kut/crypto/system_crypto/*.cc
  ${KELTO_DIR}/kut/network/handshake/*.cc)
add_library(kelto_kut_handshake STATIC ${_kelto_kut_handshake_srcs})
target_include_directories(kelto_kut_handshake PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelto_kut_handshake PUBLIC kelto_kut_core kelto_kut_crypto kelto_crypto OpenSSL::Crypto)
