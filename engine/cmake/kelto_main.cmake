# kelto_main: the engine's base service with its context, process globals, event bus, network monitor, cache files,
# cache manager and configuration engine, and the platform stand-ins they rest on.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KELTO_PROTOBUF_C REQUIRED IMPORTED_TARGET libprotobuf-c)
find_program(KELTO_PROTOC_C protoc-c REQUIRED)

set(_kelto_main_gen_dir ${PROJECT_BINARY_DIR}/engine/main/proto)
set(_kelto_main_gen ${_kelto_main_gen_dir}/cache_document.pb-c.c ${_kelto_main_gen_dir}/cache_document.pb-c.h)
add_custom_command(
  OUTPUT ${_kelto_main_gen}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_kelto_main_gen_dir}
  COMMAND ${KELTO_PROTOC_C} --c_out=${PROJECT_BINARY_DIR} -I ${PROJECT_SOURCE_DIR}
          ${KELTO_DIR}/main/proto/cache_document.proto
  DEPENDS ${KELTO_DIR}/main/proto/cache_document.proto
  COMMENT "Generating the cache documents"
  VERBATIM)

qx_glob(_kelto_main_srcs ${KELTO_DIR}/main/*.cc ${KELTO_DIR}/main/platform/*.cc ${KELTO_DIR}/sys/apple/*.cc)
add_library(kelto_main STATIC ${_kelto_main_srcs} ${_kelto_main_gen})
target_include_directories(kelto_main PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
target_link_libraries(kelto_main PUBLIC kelto_runtime kelto_worker kelto_net kelto_base kelto_facilities PkgConfig::KELTO_PROTOBUF_C
                      Threads::Threads)
target_link_libraries(kelto_main PUBLIC kelto_diag)
