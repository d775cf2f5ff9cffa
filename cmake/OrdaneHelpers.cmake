# Common settings of the project's own targets.
function(ordane_target_defaults target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

# A GoogleTest program registered with CTest. GUI tests run under Xvfb because
# the whole test run does (see scripts/test.sh).
function(ordane_add_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    ordane_target_defaults(${name})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# A GoogleTest program whose tests run on the JUCE message thread.
function(ordane_add_juce_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/JuceTestMain.cpp)
    target_link_libraries(${name} PRIVATE ${T_LIBS} ordane_juce GTest::gtest GTest::gmock)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    ordane_target_defaults(${name})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# Every test_*.cpp of the calling folder becomes one test program on the JUCE
# message thread, named <prefix>_<file>, linked with the given libraries.
function(ordane_add_juce_test_folder prefix)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
    foreach(src ${tests})
        get_filename_component(name ${src} NAME_WE)
        ordane_add_juce_test(${prefix}_${name} SOURCES ${src} LIBS ${ARGN})
    endforeach()
endfunction()
