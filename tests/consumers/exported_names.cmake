# SPDX-License-Identifier: MIT
# The library, static or shared, defines none of the short names a program may use for its
# own globals: Norm, cname, cversion, cauthor1, cauthor2, MaxDim. Run with -DNM=<nm>
# -DLIBRARY=<the library file> -P.
execute_process(COMMAND ${NM} --defined-only --extern-only ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(clashing "")
foreach(line IN LISTS lines)
  if(line MATCHES " (Norm|cname|cversion|cauthor1|cauthor2|MaxDim)$")
    list(APPEND clashing ${CMAKE_MATCH_1})
  endif()
endforeach()
if(clashing)
  message(FATAL_ERROR "${LIBRARY} defines ${clashing}")
endif()
foreach(name CSVD CSVDBatch CSVDBatchFast CSVDCheck CSVDBatchCheck CSVDCheckMessage CSVDBatchCheckMessage CSVDInstructionLevel
             CSVDInstructionRequest csvd_norm csvd_cname csvd_cversion csvd_cauthor1 csvd_cauthor2)
  if(NOT symbols MATCHES " ${name}\n")
    message(FATAL_ERROR "${LIBRARY} does not define ${name}")
  endif()
endforeach()
message(STATUS "${LIBRARY}: no short names defined; CSVD, CSVDBatch, CSVDBatchFast, the checks, their messages, the level's functions and the csvd_ names are")
