# Run at every build (cmake -P): writes OUT with the commit the program is
# built from, rewriting it only when that changed, so nothing rebuilds for
# nothing. SOURCE_DIR, OUT, VERSION, BUILD_TYPE, SYSTEM and COMPILER come in
# as -D definitions.
execute_process(COMMAND git -C ${SOURCE_DIR} describe --always --dirty --abbrev=12
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR commit STREQUAL "")
  set(commit "unknown commit")
endif()
set(text "// Made by cmake/build_info.cmake.\n#define VOKA_BUILD_VERSION \"${VERSION}\"\n#define VOKA_BUILD_COMMIT \"${commit}\"\n#define VOKA_BUILD_TYPE \"${BUILD_TYPE}\"\n#define VOKA_BUILD_SYSTEM \"${SYSTEM}\"\n#define VOKA_BUILD_COMPILER \"${COMPILER}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
