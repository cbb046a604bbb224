# SPDX-License-Identifier: Apache-2.0
# GoogleTest: the installed package, or else built here from Debian's source package
# (googletest), which is how a cross build gets it for the target.
set(TETHY_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, used when no package is found")
find_package(GTest QUIET)
if(NOT GTest_FOUND)
    if(NOT EXISTS ${TETHY_GTEST_SOURCE_DIR}/CMakeLists.txt)
        message(FATAL_ERROR "No GoogleTest for this target: install it, set TETHY_GTEST_SOURCE_DIR, or configure with -DBUILD_TESTING=OFF")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(${TETHY_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    foreach(lib gtest gtest_main gmock gmock_main)
        # Not our code: its warnings are not ours to fix.
        target_compile_options(${lib} PRIVATE -w)
        if(NOT TARGET GTest::${lib})
            add_library(GTest::${lib} ALIAS ${lib})
        endif()
    endforeach()
endif()
include(GoogleTest)

# tethy_discover_tests(TARGET PREFIX [NATIVE PATTERN...]): the target's GoogleTest cases as
# ctest tests labelled unit; those matching a PATTERN (a gtest filter) are labelled native as
# well: they cannot run under user-mode emulation, and the cross build's run leaves them out.
function(tethy_discover_tests target prefix)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "" NATIVE)
    set(discovery TEST_PREFIX "${prefix}." DISCOVERY_TIMEOUT 60)
    if(NOT arg_NATIVE)
        gtest_discover_tests(${target} ${discovery} PROPERTIES LABELS unit)
        return()
    endif()
    list(JOIN arg_NATIVE ":" native)
    gtest_discover_tests(${target} ${discovery} TEST_FILTER "-${native}" PROPERTIES LABELS unit)
    # A label list does not survive the discovery's PROPERTIES, so a script that ctest reads
    # after the discovered tests sets it.
    gtest_discover_tests(${target} ${discovery} TEST_FILTER "${native}" TEST_LIST ${target}_native)
    set(labels ${CMAKE_CURRENT_BINARY_DIR}/${target}_native_labels.cmake)
    file(WRITE ${labels} "if(${target}_native)\n"
        "    set_tests_properties(\${${target}_native} PROPERTIES LABELS \"unit;native\")\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
endfunction()
