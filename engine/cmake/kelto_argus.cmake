# kelto_argus: the report schema (cache documents, report events and their envelope) compiled to C by protoc-c at
# build time.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KELTO_PROTOBUF_C REQUIRED IMPORTED_TARGET libprotobuf-c)
find_program(KELTO_PROTOC_C protoc-c REQUIRED)

set(_kelto_argus_gen)
foreach(_schema cache_items zeb_report_items message)
  set(_proto ${KELTO_DIR}/facilities/argus/${_schema}.proto)
  set(_out ${PROJECT_BINARY_DIR}/engine/facilities/argus/${_schema}.pb-c.c
           ${PROJECT_BINARY_DIR}/engine/facilities/argus/${_schema}.pb-c.h)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/engine/facilities/argus
    COMMAND ${KELTO_PROTOC_C} --c_out=${PROJECT_BINARY_DIR} -I ${PROJECT_SOURCE_DIR} ${_proto}
    DEPENDS ${_proto}
    COMMENT "Generating the report schema ${_schema}"
    VERBATIM)
  list(APPEND _kelto_argus_gen ${_out})
endforeach()

add_library(kelto_argus STATIC ${_kelto_argus_gen})
target_include_directories(kelto_argus PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
target_link_libraries(kelto_argus PUBLIC PkgConfig::KELTO_PROTOBUF_C)
