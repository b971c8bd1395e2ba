# SPDX-License-Identifier: MIT
# Compiles SOURCE (syntax only) with COMPILER, -I INCLUDE and FLAGS (space-separated).
# EXPECT is either "compiles" or the text of the one error the compiler must report: the
# compile must then fail, with exactly one "error:" line, and that line must hold the text.
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
execute_process(COMMAND ${COMPILER} ${flags} -fsyntax-only -I${INCLUDE} ${SOURCE}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(EXPECT STREQUAL "compiles")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "expected ${SOURCE} to compile with ${FLAGS}, got:\n${output}")
  endif()
  return()
endif()
if(result EQUAL 0)
  message(FATAL_ERROR "expected ${SOURCE} to fail with ${FLAGS}, but it compiled")
endif()
# Semicolons would split the list of matches: the messages are searched without them.
string(REPLACE ";" "," output_searched "${output}")
string(REPLACE ";" "," EXPECT "${EXPECT}")
string(REGEX MATCHALL "[^\n]*error:[^\n]*" errors "${output_searched}")
list(LENGTH errors count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one error, got ${count}:\n${output}")
endif()
string(FIND "${errors}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the error does not say \"${EXPECT}\":\n${output}")
endif()
message(STATUS "one error, as expected: ${errors}")
