# kelto_diag: the diagnostics uploader (zips files and sends them as multipart forms on its own worker).
add_library(kelto_diag STATIC ${KELTO_DIR}/facilities/diag/result_uploader.cc)
target_include_directories(kelto_diag PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelto_diag PUBLIC kelto_http kelto_worker kelto_facilities kelto_base)
