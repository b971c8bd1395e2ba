# SPDX-License-Identifier: MIT
# QuarnelRun with its report on a device that refuses every write (/dev/full: ENOSPC) must
# say so on standard error and exit non-zero; with its report on a file it exits 0 and says
# nothing. Run with -DQUARNEL_RUN=<the program> -DSCRATCH=<a scratch file> -P.
execute_process(COMMAND ${QUARNEL_RUN} 2 OUTPUT_FILE /dev/full ERROR_VARIABLE lost_error RESULT_VARIABLE lost_status)
if(lost_status EQUAL 0)
  message(FATAL_ERROR "QuarnelRun 2 > /dev/full exited 0, its report lost")
endif()
if(NOT lost_error MATCHES "^QuarnelRun: the report could not be written to standard output: No space left on device\n$")
  message(FATAL_ERROR "QuarnelRun 2 > /dev/full said on standard error: '${lost_error}'")
endif()

execute_process(COMMAND ${QUARNEL_RUN} 2 OUTPUT_FILE ${SCRATCH} ERROR_VARIABLE kept_error RESULT_VARIABLE kept_status)
file(READ ${SCRATCH} report)
if(NOT kept_status EQUAL 0 OR NOT kept_error STREQUAL "" OR NOT report MATCHES "Normal end of execution")
  message(FATAL_ERROR "QuarnelRun 2 > file: status ${kept_status}, standard error '${kept_error}'")
endif()
message(STATUS "report lost: status ${lost_status}, '${lost_error}'; report kept: status 0")
