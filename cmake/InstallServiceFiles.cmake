# SPDX-License-Identifier: Apache-2.0
# Install-time half of ServiceFiles.cmake: runs inside cmake_install.cmake, where
# CMAKE_INSTALL_PREFIX is the prefix of this install. The directories follow GNUInstallDirs'
# rules for that prefix (/usr: /usr/bin and /etc; /usr/local: /usr/local/etc; a staging
# prefix: everything below it).
cmake_policy(VERSION 3.22) # install scripts run without the project's policies

# shell_word(VAR PATH): PATH as one word of a POSIX shell, quoted only when it has to be.
function(_tethy_shell_word var path)
    if(path MATCHES "^[A-Za-z0-9_./+:-]+$")
        set(${var} "${path}" PARENT_SCOPE)
    else()
        string(REPLACE "'" "'\\''" quoted "${path}")
        set(${var} "'${quoted}'" PARENT_SCOPE)
    endif()
endfunction()

# unit_word(VAR PATH): PATH as one word of a systemd unit setting, specifiers escaped.
function(_tethy_unit_word var path)
    string(REPLACE "%" "%%" path "${path}")
    if(path MATCHES "^[A-Za-z0-9_./+:%-]+$")
        set(${var} "${path}" PARENT_SCOPE)
    else()
        string(REPLACE "\\" "\\\\" path "${path}")
        string(REPLACE "\"" "\\\"" path "${path}")
        string(REPLACE "$" "$$" path "${path}")
        set(${var} "\"${path}\"" PARENT_SCOPE)
    endif()
endfunction()

function(_tethy_install_service_files)
    set(CMAKE_INSTALL_BINDIR "${TETHY_INSTALL_BINDIR}")
    set(CMAKE_INSTALL_SYSCONFDIR "${TETHY_INSTALL_SYSCONFDIR}")
    set(CMAKE_INSTALL_LIBDIR lib) # unused; spares GNUInstallDirs a guess without a compiler
    include(GNUInstallDirs)
    set(daemon "${CMAKE_INSTALL_FULL_BINDIR}/tethyd")
    set(settings "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/tethyd")
    _tethy_shell_word(TETHYD_DAEMON "${daemon}")
    _tethy_shell_word(TETHYD_SETTINGS "${settings}")
    _tethy_unit_word(TETHYD_DAEMON_UNIT "${daemon}")
    string(REPLACE "%" "%%" TETHYD_SETTINGS_UNIT "${settings}")

    # A directory of this install's own, outside the build tree: a sandbox installs from a
    # build it binds read-only, and appliances install from one build in parallel.
    string(RANDOM LENGTH 12 tag)
    if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
        set(work "$ENV{TMPDIR}/tethy-install-${tag}")
    else()
        set(work "/tmp/tethy-install-${tag}")
    endif()
    if("sysv" IN_LIST TETHY_SERVICE_FILES)
        configure_file("${TETHY_INIT_DIR}/S41_tethyd.in" "${work}/S41_tethyd" @ONLY)
        file(INSTALL DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d" TYPE PROGRAM
            FILES "${work}/S41_tethyd")
    endif()
    if("settings" IN_LIST TETHY_SERVICE_FILES)
        file(INSTALL DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default" TYPE FILE
            RENAME tethyd FILES "${TETHY_INIT_DIR}/tethyd.default")
    endif()
    if("systemd" IN_LIST TETHY_SERVICE_FILES)
        configure_file("${TETHY_INIT_DIR}/tethyd.service.in" "${work}/tethyd.service" @ONLY)
        file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
            FILES "${work}/tethyd.service")
    endif()
    file(REMOVE_RECURSE "${work}")
    set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

_tethy_install_service_files()
