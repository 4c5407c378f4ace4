# GoogleTest programs run as 32-bit Windows programs under Wine through CTest.
#
#   yent_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>] [OWN_MAIN])
#
# builds bin/<name>.exe linked with GoogleTest (and gtest_main unless OWN_MAIN is given) and
# registers it as one CTest test with a time limit (300 s unless TIMEOUT says otherwise).
# CTest starts it through scripts/wine-exec, which hands it to the Wine loader that
# scripts/wine-env has prepared; ./run test does both.

set(YENT_TEST_DEFAULT_TIMEOUT 300)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(YENT_GOOGLETEST_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${YENT_GOOGLETEST_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${YENT_GOOGLETEST_DIR}: run scripts/setup.")
endif()
add_subdirectory(${YENT_GOOGLETEST_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-exec)
enable_testing()

function(yent_add_test)
    cmake_parse_arguments(PARSE_ARGV 0 ARG "OWN_MAIN" "NAME;TIMEOUT" "SOURCES;LIBS")
    if(NOT ARG_NAME OR NOT ARG_SOURCES)
        message(FATAL_ERROR "yent_add_test needs NAME and SOURCES")
    endif()
    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "yent_add_test(${ARG_NAME}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT ${YENT_TEST_DEFAULT_TIMEOUT})
    endif()

    add_executable(${ARG_NAME} ${ARG_SOURCES})
    # The tables of failure lines read the sources to find the line of each check they expect.
    target_compile_definitions(${ARG_NAME} PRIVATE YENT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
    if(NOT ARG_OWN_MAIN)
        target_link_libraries(${ARG_NAME} PRIVATE GTest::gtest_main)
    endif()

    add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME} --gtest_brief=1 WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
