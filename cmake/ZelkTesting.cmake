# One GoogleTest executable per suite folder under tests/: every .cpp in the
# folder is part of it, so adding a test file needs no CMake change.
function(zelk_add_test_suite suite)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${suite}/*.cpp")
    if(NOT sources)
        return()
    endif()
    set(target zelk_${suite}_tests)
    add_executable(${target} ${sources})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main ${ARG_LIBS})
    target_compile_definitions(${target} PRIVATE ZELK_TEST_TMP_DIR="${CMAKE_CURRENT_BINARY_DIR}/tmp"
                                                 ZELK_BUILD_DIR="${PROJECT_BINARY_DIR}")
    # Debug builds switch on JUCE's assertions and leak detector, which only
    # print: make either fail the test.
    set(properties LABELS ${suite})
    if(CMAKE_BUILD_TYPE STREQUAL "Debug")
        list(APPEND properties FAIL_REGULAR_EXPRESSION "JUCE Assertion failure|Leaked objects detected")
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
