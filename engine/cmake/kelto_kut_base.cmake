# kelto_kut_base: the reliable UDP transport's value types, containers, Reed-Solomon codec, tag maps, option blobs,
# network addresses and its configuration record.
qx_glob(_kelto_kut_base_srcs ${KELTO_DIR}/kut/base/*.cc ${KELTO_DIR}/kut/*.cc)
add_library(kelto_kut_base STATIC ${_kelto_kut_base_srcs})
target_include_directories(kelto_kut_base PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelto_kut_base PUBLIC kelto_base)
