# Builds the minimal project, edits the embedded file, builds again: the program must show the new
# bytes, without anything being read from disk at run time (the file is removed before the run).
set(work "${WORK_DIR}")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/resources")
file(WRITE "${work}/resources/test.manifest" "TEXT 1 text.txt\n")
file(WRITE "${work}/resources/text.txt" "")

function(build_and_show text expected)
    file(WRITE "${work}/resources/text.txt" "${text}")
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${work}/build" RESULT_VARIABLE failed OUTPUT_VARIABLE log
                    ERROR_VARIABLE log)
    if(failed)
        message(FATAL_ERROR "build failed: ${log}")
    endif()
    file(RENAME "${work}/resources/text.txt" "${work}/resources/away.txt")
    execute_process(COMMAND "${work}/build/show_resource" OUTPUT_VARIABLE shown)
    file(RENAME "${work}/resources/away.txt" "${work}/resources/text.txt")
    if(NOT shown STREQUAL expected)
        message(FATAL_ERROR "expected '${expected}', the program showed '${shown}'")
    endif()
endfunction()

execute_process(COMMAND "${CMAKE_COMMAND}" -S "${PROJECT_DIR}" -B "${work}/build" -G Ninja
                        "-DVESKU_SOURCE_DIR=${VESKU_SOURCE_DIR}" "-DRESOURCE_DIR=${work}/resources"
                        "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}"
                RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(failed)
    message(FATAL_ERROR "configure failed: ${log}")
endif()
build_and_show("first bytes" "first bytes")
build_and_show("second, longer bytes" "second, longer bytes")
message(STATUS "rebuilt with the edited resource")
