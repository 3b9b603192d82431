# kelto_worker: worker threads with their task queues, the thread manager and the object handle tables.
qx_glob(_kelto_worker_srcs
  ${KELTO_DIR}/utils/thread/*.cc
  ${KELTO_DIR}/utils/object/*.cc
  ${KELTO_DIR}/utils/mgnt/*.cc)
add_library(kelto_worker STATIC ${_kelto_worker_srcs})
target_include_directories(kelto_worker PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelto_worker PUBLIC kelto_net kelto_base OpenSSL::Crypto Threads::Threads)
