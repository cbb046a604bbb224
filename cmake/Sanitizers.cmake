# One sanitizer per build tree: address (with leak checks), undefined or thread.
if(TETHY_SANITIZER STREQUAL "address")
    add_compile_options(-fsanitize=address -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address)
elseif(TETHY_SANITIZER STREQUAL "undefined")
    add_compile_options(-fsanitize=undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=undefined)
elseif(TETHY_SANITIZER STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT TETHY_SANITIZER STREQUAL "")
    message(FATAL_ERROR "Unknown TETHY_SANITIZER '${TETHY_SANITIZER}'")
endif()

# GCC's flow analysis is unreliable on instrumented code (false maybe-uninitialized reports
# inside <regex> and <functional>); the plain build keeps the warning.
if(NOT TETHY_SANITIZER STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
endif()
