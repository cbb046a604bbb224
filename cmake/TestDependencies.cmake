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
        add_library(GTest::${lib} ALIAS ${lib})
    endforeach()
endif()
include(GoogleTest)
