# vesku_library(<name> LAYER <n> [DEPS <libs>...] [EXTERNAL <libs>...] [TEST_DEPS <libs>...]
#               [TEST_LABELS <labels>...] [TEST_FIXTURES <fixtures>...] [TSAN_TEST_COMPANIONS <files>...])
#
# Declares the static library of the calling folder. Sources are the folder's *.cpp files (subfolders
# included) except *_test.cpp; those form the library's one GoogleTest binary, <name>_tests, with
# one CTest entry per test case. Configuration fails when DEPS names a library of the same or a
# higher layer, so the layering cannot erode silently. TEST_FIXTURES names CTest fixtures the test
# cases need (such as test_pki, the test PKI of tests/fakes/README.md); every test case sees the
# fixture folders through VESKU_TEST_PKI_DIR. In the ThreadSanitizer tree the test binary holds only the
# test files that mention "Concurrent"; TSAN_TEST_COMPANIONS names further test files (relative to the
# folder) that those files need to link, such as one that defines what a cross-unit test declares.
#
# Sources under a "programs" subfolder belong to executables the folder's CMakeLists declares itself.
# A subfolder with its own CMakeLists.txt is a library of its own (platform/gui is platform_gui): the
# glob skips it, and the parent folder's CMakeLists (or the top one) adds it.
#
# Libraries without a layer (tests_support, bench, tools) are outside the check.
include_guard(GLOBAL)

set_property(GLOBAL PROPERTY VESKU_LAYERED_LIBRARIES "")

function(vesku_library name)
    cmake_parse_arguments(ARG "" "LAYER" "DEPS;EXTERNAL;TEST_DEPS;TEST_LABELS;TEST_FIXTURES;TSAN_TEST_COMPANIONS" ${ARGN})
    if(NOT DEFINED ARG_LAYER)
        message(FATAL_ERROR "vesku_library(${name}): LAYER is required")
    endif()
    foreach(dep IN LISTS ARG_DEPS)
        get_property(dep_layer GLOBAL PROPERTY "VESKU_LAYER_${dep}")
        if("${dep_layer}" STREQUAL "")
            message(FATAL_ERROR "vesku_library(${name}): '${dep}' is not a layered library declared before it")
        endif()
        if(NOT dep_layer LESS ARG_LAYER)
            message(FATAL_ERROR
                "vesku_library(${name}): layer ${ARG_LAYER} may not depend on '${dep}' (layer ${dep_layer})")
        endif()
    endforeach()
    set_property(GLOBAL PROPERTY "VESKU_LAYER_${name}" "${ARG_LAYER}")

    file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
        "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
    file(GLOB_RECURSE nested_lists CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
    set(nested_dirs "")
    foreach(list_file IN LISTS nested_lists)
        get_filename_component(dir "${list_file}" DIRECTORY)
        list(APPEND nested_dirs "${dir}/")
    endforeach()
    set(sources "")
    set(tests "")
    foreach(src IN LISTS all_sources)
        set(nested FALSE)
        foreach(dir IN LISTS nested_dirs)
            string(FIND "${src}" "${dir}" at)
            if(at EQUAL 0)
                set(nested TRUE)
            endif()
        endforeach()
        if(nested)
            continue()
        endif()
        if(src MATCHES "_test\\.cpp$")
            list(APPEND tests "${src}")
        elseif(NOT src MATCHES "/testdata/" AND NOT src MATCHES "/programs/")
            list(APPEND sources "${src}")
        endif()
    endforeach()

    if(sources)
        add_library(${name} STATIC ${sources})
        set(scope PUBLIC)
    else()
        add_library(${name} INTERFACE)  # headers only, so far
        set(scope INTERFACE)
    endif()
    target_include_directories(${name} ${scope} "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} ${scope} ${ARG_DEPS} ${ARG_EXTERNAL} Threads::Threads)

    if(VESKU_TSAN)
        # The ThreadSanitizer tree runs only the "Concurrent" cases, so its test program compiles only the
        # test files that can hold one: test code is most of a cold build's compile time.
        # Reading them makes them inputs of the configuration: a file that gains its first such case
        # joins at the next build.
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tests})
        set(tsan_tests "")
        foreach(src IN LISTS tests)
            file(STRINGS "${src}" concurrent_lines REGEX "Concurrent" LIMIT_COUNT 1)
            if(concurrent_lines)
                list(APPEND tsan_tests "${src}")
            endif()
        endforeach()
        foreach(companion IN LISTS ARG_TSAN_TEST_COMPANIONS)
            list(APPEND tsan_tests "${CMAKE_CURRENT_SOURCE_DIR}/${companion}")
        endforeach()
        list(REMOVE_DUPLICATES tsan_tests)
        set(tests ${tsan_tests})
    endif()

    if(VESKU_TESTS AND tests)
        add_executable(${name}_tests ${tests})
        set_property(GLOBAL APPEND PROPERTY VESKU_TEST_PROGRAMS ${name}_tests)
        target_link_libraries(${name}_tests PRIVATE ${name} tests_support ${ARG_TEST_DEPS}
                              GTest::gtest GTest::gmock)
        set(labels ${name} ${ARG_TEST_LABELS})
        set(fixtures "")
        if(ARG_TEST_FIXTURES)
            set(fixtures FIXTURES_REQUIRED "${ARG_TEST_FIXTURES}")
        endif()
        gtest_discover_tests(${name}_tests
            DISCOVERY_MODE PRE_TEST
            PROPERTIES LABELS "${labels}" ${fixtures} ENVIRONMENT "VESKU_TEST_PKI_DIR=${VESKU_TEST_PKI_DIR}"
            WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
        # Test cases whose suite or name contains "Concurrent" run a second time, labelled tsan, in
        # the ThreadSanitizer pass (scripts/test --tsan runs only those; the default pass skips the copies).
        gtest_discover_tests(${name}_tests
            DISCOVERY_MODE PRE_TEST
            TEST_FILTER "*Concurrent*"
            TEST_PREFIX "tsan."
            PROPERTIES LABELS "tsan" ${fixtures} ENVIRONMENT "VESKU_TEST_PKI_DIR=${VESKU_TEST_PKI_DIR}"
            WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    endif()
endfunction()
