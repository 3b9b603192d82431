# kelto_kut_crypto: randomness and key derivation, AEAD crypters, key exchanges, certificate compression and packet
# disguise.
qx_glob(_kelto_kut_crypto_srcs ${KELTO_DIR}/kut/crypto/*.cc)
add_library(kelto_kut_crypto STATIC ${_kelto_kut_crypto_srcs})
target_include_directories(kelto_kut_crypto PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelto_kut_crypto PUBLIC kelto_kut_base kelto_crypto OpenSSL::Crypto PRIVATE ZLIB::ZLIB)
