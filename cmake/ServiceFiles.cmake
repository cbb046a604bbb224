# SPDX-License-Identifier: Apache-2.0
# tethy_install_service_files(INIT_DIR): install rules of the service script S41_tethyd
# (SYSCONFDIR/init.d), its settings (SYSCONFDIR/default/tethyd) and the systemd unit
# (lib/systemd/system/tethyd.service), made from the templates in INIT_DIR. The script and
# the unit name the daemon and the settings by full path, so they are written at install
# time for the prefix given then (`cmake --install --prefix`), not the configured one.
#
# The device component carries all three. A firmware build that installs the script or the
# unit only for the init system the image has turns TETHY_DEVICE_INIT off: the device
# component then carries the settings alone, and the script and the unit come from the
# components init-sysv and init-systemd (which an install of every component also includes).
option(TETHY_DEVICE_INIT "The device component carries the service script and the systemd unit" ON)

function(tethy_install_service_files init_dir)
    # component, files, whether only an install of that component by name gets them
    set(rules "device|sysv,settings,systemd|0")
    if(NOT TETHY_DEVICE_INIT)
        set(rules "device|settings|0")
    endif()
    # With the device component carrying them, an install of everything gets them once.
    list(APPEND rules "init-sysv|sysv|${TETHY_DEVICE_INIT}" "init-systemd|systemd|${TETHY_DEVICE_INIT}")
    foreach(rule ${rules})
        string(REPLACE "|" ";" rule "${rule}")
        list(GET rule 0 component)
        list(GET rule 1 files)
        list(GET rule 2 named_only)
        string(REPLACE "," ";" files "${files}")
        set(code "set(TETHY_INSTALL_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
set(TETHY_INSTALL_SYSCONFDIR [[${CMAKE_INSTALL_SYSCONFDIR}]])
set(TETHY_INIT_DIR [[${init_dir}]])
set(TETHY_SERVICE_FILES [[${files}]])
include([[${PROJECT_SOURCE_DIR}/cmake/InstallServiceFiles.cmake]])")
        if(named_only)
            set(code "if(CMAKE_INSTALL_COMPONENT)\n${code}\nendif()")
        endif()
        install(CODE "${code}" COMPONENT ${component})
    endforeach()
endfunction()
