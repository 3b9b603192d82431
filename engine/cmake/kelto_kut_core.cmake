# kelto_kut_core: the kut connection and its per-connection machinery (acks, RTT, loss recovery,
# timers, MTU, keep-alive, padding, probing, detectors, statistics) and the platform interfaces.
qx_glob(_kelto_kut_core_srcs
  ${KELTO_DIR}/kut/network/*.cc
  ${KELTO_DIR}/kut/core/congestion_control/*loss_algorithm.cc
  ${KELTO_DIR}/kut/core/congestion_control/loss_detection_interface.cc)
add_library(kelto_kut_core STATIC ${_kelto_kut_core_srcs})
target_include_directories(kelto_kut_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelto_kut_core PUBLIC kelto_kut_cc kelto_kut_protocol kelto_kut_crypto kelto_kut_base kelto_base)
