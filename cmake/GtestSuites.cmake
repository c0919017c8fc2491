# Registers a GoogleTest program with CTest one suite a process, instead of
# one test a process: every start of a test program maps some 270 shared
# libraries (FFmpeg's and OpenCV's), and a start per test was a third of the
# tests' CPU time. The suites are read from the built program, as
# gtest_discover_tests reads its tests.
#
#   mosaic_gtest_suites(TARGET [PREFIX p] [ALONE regex])
#
# PREFIX goes before every CTest name ("video." gives "video.Suite"). Tests
# whose "Suite.Test" matches ALONE run in a process of their own, named
# "p.Suite.Test", so that a stage can leave them out by name. Each CTest test
# has the deadline MOSAIC_TEST_TIMEOUT.
set(MOSAIC_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites_discover.cmake)

function(mosaic_gtest_suites target)
    cmake_parse_arguments(ARG "" "PREFIX;ALONE" "" ${ARGN})
    set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
    set(tests_file "${base}_tests.cmake")
    set(include_file "${base}_include.cmake")
    add_custom_command(TARGET ${target} POST_BUILD
        BYPRODUCTS "${tests_file}"
        COMMAND "${CMAKE_COMMAND}"
                -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
                -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
                -D "TEST_PREFIX=${ARG_PREFIX}"
                -D "TEST_ALONE=${ARG_ALONE}"
                -D "TEST_TIMEOUT=${MOSAIC_TEST_TIMEOUT}"
                -D "CTEST_FILE=${tests_file}"
                -P "${MOSAIC_GTEST_SUITES_SCRIPT}"
        VERBATIM)
    file(WRITE "${include_file}"
        "if(EXISTS \"${tests_file}\")\n"
        "  include(\"${tests_file}\")\n"
        "else()\n"
        "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
