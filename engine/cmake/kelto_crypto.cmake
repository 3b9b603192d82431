# Crypto C interface (rte_*) over OpenSSL: ciphers, digests and KDFs, key pairs, certificates and trust, TLS engine.
qx_glob(KELTO_CRYPTO_SRCS ${KELTO_DIR}/utils/crypto/*.cc)
add_library(kelto_crypto STATIC ${KELTO_CRYPTO_SRCS})
target_include_directories(kelto_crypto PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelto_crypto PUBLIC OpenSSL::SSL OpenSSL::Crypto)
