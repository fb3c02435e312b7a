# vesku_add_resources(<target> MANIFEST <file>)
#
# Compiles the resources a manifest lists into <target>: their bytes become read-only, 8-aligned
# arrays in a generated source, with a table that registers them under the executable's module at
# start (platform/process/resource.h). Nothing is read from disk at run time.
#
# Manifest lines (blank lines and lines starting with '#' are skipped), fields separated by blanks:
#     <type> <name> <source file> [<tool target>]
# A type or name of decimal digits is a number (RT_DIALOG is 5); anything else is a string, kept
# exactly as written, quotes included, and matched without regard to ASCII case. The source file is
# relative to the manifest's folder. With a tool, the bytes are what `<tool> <source> <output>`
# writes; the tool is a host program built in tools/. Editing a source file, the manifest or a
# tool rebuilds the table.
include_guard(GLOBAL)

function(vesku_add_resources target)
    cmake_parse_arguments(ARG "" "MANIFEST" "" ${ARGN})
    if(NOT ARG_MANIFEST)
        message(FATAL_ERROR "vesku_add_resources(${target}): MANIFEST is required")
    endif()
    get_filename_component(manifest "${ARG_MANIFEST}" ABSOLUTE)
    get_filename_component(manifest_dir "${manifest}" DIRECTORY)
    get_filename_component(manifest_name "${manifest}" NAME_WE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${manifest}")

    set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources/${manifest_name}")
    file(MAKE_DIRECTORY "${out_dir}")
    file(STRINGS "${manifest}" lines)
    set(list_text "")
    set(inputs "")
    set(index 0)
    set(line_number 0)
    foreach(line IN LISTS lines)
        math(EXPR line_number "${line_number} + 1")
        if(line MATCHES "^[ \t]*(#|$)")
            continue()
        endif()
        string(REGEX MATCHALL "[^ \t]+" fields "${line}")
        list(LENGTH fields count)
        if(count LESS 3 OR count GREATER 4)
            message(FATAL_ERROR "${manifest}:${line_number}: expected <type> <name> <source file> [<tool>]")
        endif()
        list(GET fields 0 type)
        list(GET fields 1 name)
        list(GET fields 2 source)
        get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${manifest_dir}")
        if(NOT EXISTS "${source}")
            message(FATAL_ERROR "${manifest}:${line_number}: no such file: ${source}")
        endif()
        set(bytes "${source}")
        if(count EQUAL 4)
            list(GET fields 3 tool)
            if(NOT TARGET "${tool}")
                message(FATAL_ERROR "${manifest}:${line_number}: '${tool}' is not a tool target")
            endif()
            set(bytes "${out_dir}/${index}.bin")
            add_custom_command(OUTPUT "${bytes}"
                COMMAND "${tool}" "${source}" "${bytes}"
                DEPENDS "${tool}" "${source}"
                COMMENT "Building resource ${type} ${name} with ${tool}"
                VERBATIM)
        endif()
        list(APPEND inputs "${bytes}")
        string(APPEND list_text "${type}\t${name}\t${bytes}\n")
        math(EXPR index "${index} + 1")
    endforeach()

    set(list_file "${out_dir}/resources.list")
    # Rewritten only when it changes, so reconfiguring alone does not rebuild the table.
    set(old_text "")
    if(EXISTS "${list_file}")
        file(READ "${list_file}" old_text)
    endif()
    if(NOT old_text STREQUAL list_text)
        file(WRITE "${list_file}" "${list_text}")
    endif()
    set(generated "${out_dir}/resource_table.cpp")
    add_custom_command(OUTPUT "${generated}"
        COMMAND vesku-embed-resources "${list_file}" "${generated}"
        DEPENDS vesku-embed-resources "${list_file}" ${inputs}
        COMMENT "Embedding the resources of ${manifest_name} in ${target}"
        VERBATIM)
    target_sources(${target} PRIVATE "${generated}")
endfunction()
