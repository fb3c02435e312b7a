# Compiles SOURCE with the command list COMPILE. With EXPECT set, the compilation must fail and its
# output must match the regular expression EXPECT; without it, the compilation must succeed.
execute_process(COMMAND ${COMPILE} "${SOURCE}" RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(DEFINED EXPECT)
    if(result EQUAL 0)
        message(FATAL_ERROR "compiled, but must not:\n${SOURCE}")
    endif()
    if(NOT out MATCHES "${EXPECT}")
        message(FATAL_ERROR "failed without the expected diagnostic '${EXPECT}':\n${out}")
    endif()
elseif(NOT result EQUAL 0)
    message(FATAL_ERROR "the accepted form does not compile:\n${out}")
endif()
