# kelto_kut_cc: the congestion-controller interface, its factory and the pacing wrapper, below the kut connection,
# with the send-side estimation stack of the rate-based types beside it.
# The loss detectors in the same folder belong to kelto_kut_core.
qx_glob(_kelto_kut_cc_srcs ${KELTO_DIR}/kut/core/congestion_control/*.cc)
list(FILTER _kelto_kut_cc_srcs EXCLUDE REGEX "loss_(algorithm|detection_interface)\\.cc$")
qx_glob(_kelto_kut_send_side_bwe_srcs ${KELTO_DIR}/kut/core/send_side_bwe/*.cc)
add_library(kelto_kut_cc STATIC ${_kelto_kut_cc_srcs} ${_kelto_kut_send_side_bwe_srcs})
target_include_directories(kelto_kut_cc PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelto_kut_cc PUBLIC kelto_kut_base)
