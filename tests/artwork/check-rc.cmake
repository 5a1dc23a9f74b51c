# Compiles the Windows resource script, decompiles the result and checks the
# icon group and the version block in it.
#   cmake -DWINDRES=... -DRC_FILE=... -DWORK_DIR=... -P check-rc.cmake
set(res ${WORK_DIR}/korvo-setup.res)
execute_process(COMMAND ${WINDRES} ${RC_FILE} -O res -o ${res} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "windres failed on ${RC_FILE}: ${err}")
endif()
execute_process(COMMAND ${WINDRES} ${RC_FILE} -O coff -o ${WORK_DIR}/korvo-setup.o RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "windres -O coff failed on ${RC_FILE}: ${err}")
endif()
execute_process(COMMAND ${WINDRES} -i ${res} -J res -O rc OUTPUT_VARIABLE text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "windres could not read back ${res}")
endif()

set(expected
  "RT_GROUP_ICON"
  "Has 4 elements"
  "FILEVERSION 1, 0, 0, 0"
  "PRODUCTVERSION 1, 0, 0, 0"
  "FILETYPE 0x1"
  "BLOCK \"040904B0\""
  "VALUE \"FileVersion\", \"1.0\""
  "VALUE \"ProductVersion\", \"1.0\""
  "VALUE \"ProductName\", \"Korvo Setup\""
  "VALUE \"FileDescription\", \"Korvo Setup\""
  "VALUE \"OriginalFilename\", \"korvo-setup.exe\""
  "VALUE \"Translation\", 0x409, 1200")
foreach(s IN LISTS expected)
  string(FIND "${text}" "${s}" pos)
  if(pos EQUAL -1)
    message(FATAL_ERROR "compiled resources lack: ${s}")
  endif()
endforeach()
message(STATUS "korvo-setup.rc: icon and version block ok")
