# Embeds the schema texts of the state database (schema/NNNN_<list>.sql) into engine_state: at build
# time each file becomes a raw string in a generated source, so nothing is read from disk at run
# time and editing a file rebuilds the table. Included from this folder's CMakeLists.txt after the
# library is declared; run again with -P by the build to write the source.
if(CMAKE_SCRIPT_MODE_FILE)
    file(GLOB files "${SCHEMA_DIR}/*.sql")
    list(SORT files)
    set(text "// Generated from ${SCHEMA_DIR} by database_schema.cmake; do not edit.\n")
    string(APPEND text "#include \"engine/state/database_schema.h\"\n\nnamespace vesku::state {\n\n")
    string(APPEND text "const DatabaseSchemaFile kDatabaseSchemaFiles[] = {\n")
    set(count 0)
    foreach(file IN LISTS files)
        get_filename_component(name "${file}" NAME)
        file(READ "${file}" content)
        string(FIND "${content}" ")vesku_sql\"" clash)
        if(NOT clash EQUAL -1)
            message(FATAL_ERROR "${file} holds the raw-string delimiter")
        endif()
        string(APPEND text "    {\"${name}\", R\"vesku_sql(${content})vesku_sql\"},\n")
        math(EXPR count "${count} + 1")
    endforeach()
    string(APPEND text "};\n\nconst size_t kDatabaseSchemaFileCount = ${count};\n\n}  // namespace vesku::state\n")
    set(old "")
    if(EXISTS "${OUTPUT}")
        file(READ "${OUTPUT}" old)
    endif()
    if(NOT old STREQUAL text)
        file(WRITE "${OUTPUT}" "${text}")
    endif()
    return()
endif()

file(GLOB vesku_schema_files CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/schema/*.sql")
set(vesku_schema_source "${CMAKE_CURRENT_BINARY_DIR}/database_schema_files.cpp")
add_custom_command(OUTPUT "${vesku_schema_source}"
    COMMAND "${CMAKE_COMMAND}" -DSCHEMA_DIR=${CMAKE_CURRENT_SOURCE_DIR}/schema -DOUTPUT=${vesku_schema_source}
            -P "${CMAKE_CURRENT_SOURCE_DIR}/database_schema.cmake"
    DEPENDS ${vesku_schema_files} "${CMAKE_CURRENT_SOURCE_DIR}/database_schema.cmake"
    COMMENT "Embedding the state database schema"
    VERBATIM)
target_sources(engine_state PRIVATE "${vesku_schema_source}")
