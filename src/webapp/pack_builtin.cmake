# Packs the web client into one zip archive and writes a header holding the
# archive's digest (see builtin.cpp). Run with -DDIST=... -DZIP=... -DSTAMP=...
file(GLOB_RECURSE files RELATIVE "${DIST}" LIST_DIRECTORIES false "${DIST}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "no web client in ${DIST}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar cf "${ZIP}.tmp" --format=zip "--mtime=2026-01-01 00:00:00 UTC" -- ${files}
  WORKING_DIRECTORY "${DIST}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "packing ${DIST} failed: ${rc}")
endif()
file(RENAME "${ZIP}.tmp" "${ZIP}")
file(SHA256 "${ZIP}" digest)
set(text "// The packed web client's digest: ${digest}\n#pragma once\n")
file(WRITE "${STAMP}" "${text}")
