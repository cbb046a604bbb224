# SPDX-License-Identifier: Apache-2.0
# Sanitizers for one build tree: TETHY_SANITIZER is a comma-separated list of address,
# undefined and thread (thread goes alone). UBSan findings stop the program.
if(NOT TETHY_SANITIZER STREQUAL "")
    string(REPLACE "," ";" _tethy_sanitizers "${TETHY_SANITIZER}")
    foreach(_s ${_tethy_sanitizers})
        if(NOT _s MATCHES "^(address|undefined|thread)$")
            message(FATAL_ERROR "Unknown sanitizer '${_s}' in TETHY_SANITIZER")
        endif()
    endforeach()
    if("thread" IN_LIST _tethy_sanitizers AND NOT TETHY_SANITIZER STREQUAL "thread")
        message(FATAL_ERROR "ThreadSanitizer cannot be combined with other sanitizers")
    endif()
    add_compile_options(-fsanitize=${TETHY_SANITIZER} -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${TETHY_SANITIZER})
    if("undefined" IN_LIST _tethy_sanitizers)
        add_compile_options(-fno-sanitize-recover=undefined)
    endif()
    # GCC's flow analysis is unreliable on instrumented code (false maybe-uninitialized
    # reports inside <regex> and <functional>); the plain build keeps the warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(-Wno-maybe-uninitialized)
    endif()
endif()
