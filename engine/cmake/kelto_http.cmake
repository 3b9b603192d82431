# kelto_http: the engine's HTTP client over libcurl; its completions go to the caller's worker and it finds its
# requests through the utility object table, so it sits above kelto_worker.
find_package(CURL REQUIRED)

qx_glob(_kelto_http_srcs ${KELTO_DIR}/utils/net/http_*.cc)
add_library(kelto_http STATIC ${_kelto_http_srcs})
target_include_directories(kelto_http PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelto_http PUBLIC kelto_worker kelto_base CURL::libcurl Threads::Threads)
