# Run at build time (cmake -P): writes the build information header when the version or
# the revision changed, so an unchanged tree does not rebuild or relink anything.
# Inputs: SOURCE_DIR, OUTPUT, and optionally VERSION_OVERRIDE, REVISION_OVERRIDE, DATE_OVERRIDE.
set(version "v0.1.0-dev")
set(revision "unknown")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    set(revision "${out}")
  endif()
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} describe --tags --dirty
    OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND NOT out STREQUAL "")
    set(version "${out}")
  endif()
endif()
if(DEFINED VERSION_OVERRIDE AND NOT VERSION_OVERRIDE STREQUAL "")
  set(version "${VERSION_OVERRIDE}")
endif()
if(DEFINED REVISION_OVERRIDE AND NOT REVISION_OVERRIDE STREQUAL "")
  set(revision "${REVISION_OVERRIDE}")
endif()

set(key "${version}|${revision}")
if(EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" previous LIMIT_COUNT 1)
  if(previous STREQUAL "// ${key}")
    return()
  endif()
endif()
if(DEFINED DATE_OVERRIDE AND NOT DATE_OVERRIDE STREQUAL "")
  set(date "${DATE_OVERRIDE}")
else()
  string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()
file(WRITE "${OUTPUT}.tmp" "// ${key}
#define NEROVA_BUILD_VERSION \"${version}\"
#define NEROVA_BUILD_REVISION \"${revision}\"
#define NEROVA_BUILD_DATE \"${date}\"
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
