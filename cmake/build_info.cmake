# Writes OUTPUT, a header defining TARN_BUILD_VERSION (VERSION) and TARN_BUILD_COMMIT (the commit
# of SOURCE_DIR, "unknown" outside a git checkout), and leaves it untouched when nothing changed,
# so that a build without a new commit recompiles nothing.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE status ERROR_QUIET)
if(NOT status EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
set(text "#pragma once\n#define TARN_BUILD_VERSION \"${VERSION}\"\n#define TARN_BUILD_COMMIT \"${commit}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
