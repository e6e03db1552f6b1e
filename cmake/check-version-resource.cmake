# Reads the version resource back out of a built .exe (windres decompiles it)
# and checks it against the kit's version: file and product version, the
# program's name and a description, and no company field.
# Usage: cmake -DWINDRES=... -DEXE=... -DNAME=... -DVERSION=x.y.z -P check-version-resource.cmake
execute_process(COMMAND ${WINDRES} --input-format=coff --output-format=rc -i ${EXE}
                OUTPUT_VARIABLE rc RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXE}: windres could not read its resources: ${err}")
endif()
# windres writes the numeric versions as "0, 2, 0, 0".
string(REPLACE "." ", " comma_version "${VERSION}")
set(expected
    "FILEVERSION ${comma_version}, 0"
    "PRODUCTVERSION ${comma_version}, 0"
    "VALUE \"FileVersion\", \"${VERSION}\""
    "VALUE \"ProductVersion\", \"${VERSION}\""
    "VALUE \"ProductName\", \"serial kit\""
    "VALUE \"OriginalFilename\", \"${NAME}.exe\""
    "VALUE \"FileDescription\", \"${NAME} - ")
foreach(e IN LISTS expected)
  string(FIND "${rc}" "${e}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${EXE}: the version resource lacks '${e}':\n${rc}")
  endif()
endforeach()
string(FIND "${rc}" "CompanyName" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "${EXE}: the version resource has a company field:\n${rc}")
endif()
message(STATUS "${EXE}: version resource ${VERSION}")
