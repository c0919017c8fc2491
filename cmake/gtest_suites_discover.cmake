# Run after a test program is built (see GtestSuites.cmake): lists its tests
# and writes one CTest test a suite, and one for each test matching
# TEST_ALONE.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${TEST_WORKING_DIR}"
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}${errors}")
endif()

set(suites "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
    # "Suite." or "  Test", either with "  # GetParam() = ..." after it.
    string(REGEX REPLACE " *#.*$" "" line "${line}")
    if(line MATCHES "^([^ ]+)\\.$")
        set(suite "${CMAKE_MATCH_1}")
        list(APPEND suites "${suite}")
        set(tests_${suite} "")
    elseif(line MATCHES "^  +([^ ]+)$")
        list(APPEND tests_${suite} "${CMAKE_MATCH_1}")
    endif()
endforeach()
if(NOT suites)
    message(FATAL_ERROR "${TEST_EXECUTABLE} lists no tests:\n${listing}${errors}")
endif()

set(script "")
# A filter that selects nothing passes in GoogleTest; here it fails.
set(properties "TIMEOUT ${TEST_TIMEOUT} WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==] FAIL_REGULAR_EXPRESSION [==[\\[  PASSED  \\] 0 tests]==]")
macro(add_one name filter cost)
    string(APPEND script
        "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES ${properties} COST ${cost})\n")
endmacro()
foreach(suite IN LISTS suites)
    set(left_out "")
    set(together 0)
    foreach(test IN LISTS tests_${suite})
        if(TEST_ALONE AND "${suite}.${test}" MATCHES "${TEST_ALONE}")
            add_one("${TEST_PREFIX}${suite}.${test}" "${suite}.${test}" 1)
            string(APPEND left_out ":${suite}.${test}")
        else()
            math(EXPR together "${together} + 1")
        endif()
    endforeach()
    if(together GREATER 0)
        if(left_out)
            string(SUBSTRING "${left_out}" 1 -1 left_out)
            set(left_out ":-${left_out}")
        endif()
        add_one("${TEST_PREFIX}${suite}" "${suite}.*${left_out}" ${together})
    endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
