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
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
        set(executable "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${target}")  # a copied driver
    else()
        set(executable "$<TARGET_FILE:${target}>")
    endif()
    set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
    set(tests_file "${base}_tests.cmake")
    set(include_file "${base}_include.cmake")
    add_custom_command(TARGET ${target} POST_BUILD
        BYPRODUCTS "${tests_file}"
        COMMAND "${CMAKE_COMMAND}"
                -D "TEST_EXECUTABLE=${executable}"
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

# A test program that only runs the built programs and looks at what they
# write (a driver): it finds them beside itself (testkit::program). A build
# given MOSAIC_DRIVERS_FROM, the bin folder of another build of the same
# sources, copies the driver from there instead of compiling it: the
# sanitizer build runs the release build's drivers on its own programs.
#
#   mosaic_driver(TARGET SOURCES ... LIBRARIES ... PROGRAMS ...)
set(MOSAIC_DRIVERS_FROM "" CACHE PATH "Take the end-to-end test drivers from this bin folder")
function(mosaic_driver target)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;PROGRAMS" ${ARGN})
    if(MOSAIC_DRIVERS_FROM)
        set(copy "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${target}")
        add_custom_command(OUTPUT "${copy}"
            COMMAND "${CMAKE_COMMAND}" -E copy "${MOSAIC_DRIVERS_FROM}/${target}" "${copy}"
            DEPENDS "${MOSAIC_DRIVERS_FROM}/${target}"
            VERBATIM)
        add_custom_target(${target} ALL DEPENDS "${copy}")
    else()
        add_executable(${target} ${ARG_SOURCES})
        target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES})
    endif()
    add_dependencies(${target} ${ARG_PROGRAMS})
endfunction()
