# Writes the loader cache of one module: cmake -DQUERY_LOADERS=... -DMODULE=... -DOUTPUT=...
# [-DPRELOAD=libs] -P query_loaders.cmake
set(env "")
if(PRELOAD)
  set(env ${CMAKE_COMMAND} -E env "LD_PRELOAD=${PRELOAD}" "ASAN_OPTIONS=detect_leaks=0")
endif()
execute_process(COMMAND ${env} ${QUERY_LOADERS} ${MODULE}
  OUTPUT_FILE ${OUTPUT}.tmp RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gdk-pixbuf-query-loaders failed on ${MODULE}")
endif()
file(STRINGS ${OUTPUT}.tmp lines REGEX "image/avif")
if(NOT lines)
  message(FATAL_ERROR "gdk-pixbuf-query-loaders did not list image/avif for ${MODULE}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
