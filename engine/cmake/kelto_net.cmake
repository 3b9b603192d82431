# kelto_net: the libevent I/O engine with timers, UDP endpoints, TCP clients (direct or SOCKS5) and
# network information.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KELTO_LIBEVENT REQUIRED IMPORTED_TARGET libevent libevent_pthreads)

qx_glob(_kelto_net_srcs ${KELTO_DIR}/utils/net/*.cc)
# The HTTP client beside them needs the workers, so it is a library of its own (kelto_http).
list(FILTER _kelto_net_srcs EXCLUDE REGEX "/http_[^/]*\\.cc$")
add_library(kelto_net STATIC ${_kelto_net_srcs})
target_include_directories(kelto_net PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelto_net PUBLIC kelto_base PkgConfig::KELTO_LIBEVENT)
