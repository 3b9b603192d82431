# kelto_runtime: the engine's C runtime (run loop, threads, platform layer, containers, strings, typed records) and
# its host-name resolver.
qx_glob(_kelto_runtime_srcs ${KELTO_DIR}/runtime/*.cc)
add_library(kelto_runtime STATIC ${_kelto_runtime_srcs})
target_include_directories(kelto_runtime PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelto_runtime PUBLIC kelto_worker kelto_base PkgConfig::KELTO_LIBEVENT Threads::Threads)
