# kelto_base: locks, small tools, storage and JSON, files, the engine log and the commons helpers
# (frames, addresses). The floor of every other engine library.
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KELTO_CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(KELTO_MINIZIP REQUIRED IMPORTED_TARGET minizip)

qx_glob(_kelto_base_srcs
  ${KELTO_DIR}/utils/lock/*.cc
  ${KELTO_DIR}/utils/tools/*.cc
  ${KELTO_DIR}/utils/storage/*.cc
  ${KELTO_DIR}/utils/files/*.cc
  ${KELTO_DIR}/utils/log/*.cc
  ${KELTO_DIR}/runtime/commons/*.cc)
add_library(kelto_base STATIC ${_kelto_base_srcs})
target_include_directories(kelto_base PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelto_base
  PUBLIC PkgConfig::KELTO_CJSON spdlog::spdlog fmt::fmt Threads::Threads
  PRIVATE PkgConfig::KELTO_MINIZIP)
