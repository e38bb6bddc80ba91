# Writes OUT, a header defining TESSEL_BUILD: BUILD_STRING when given, else the build date and
# the git revision of SOURCE_DIR. Run at every build, so that the program names the commit it
# was built from; the file is rewritten only when its text changes, so nothing else rebuilds.
execute_process(COMMAND git describe --always --dirty
                WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
if(NOT rev)
  set(rev "unknown")
endif()
string(TIMESTAMP date "%Y-%m-%d" UTC)
if(BUILD_STRING)
  set(build "${BUILD_STRING}")
else()
  set(build "${date}-${rev}")
endif()
set(text "// Generated at build time from cmake/build_string.cmake.\n#pragma once\n#define TESSEL_BUILD \"${build}\"\n")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
