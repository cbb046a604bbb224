# SPDX-License-Identifier: Apache-2.0
# Project-wide warning set; CI turns them into errors with -DTETHY_WERROR=ON.
add_compile_options(-Wall -Wextra -Wshadow $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor> -Wformat=2
    -Wcast-align -Wunused)
if(TETHY_WERROR)
    add_compile_options(-Werror)
endif()
