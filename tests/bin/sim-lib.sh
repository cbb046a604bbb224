# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2034 # its variables are for the scripts that source it
# Shared by the simulated appliance's init and its stand-in device tools (sourced, bash).
#
# /sim is the bench's window into the appliance: the host sees the same directory, so the
# records below outlive the appliance and tests read them without entering it.
#   /sim/scenario   KEY=VALUE lines (bash syntax); read afresh on every call, so a test can
#                   change the appliance's behaviour while it runs
#   /sim/calls.log  one line per stand-in call: name, args (shell-quoted), cwd, caller
#   /sim/led.log    every LED state code the LED owner received, one per line
#   /sim/syslog.log the system log;  /sim/tethyd.log the daemon's stdout and stderr
#   /sim/boot.log   what the appliance's init did;  /sim/boots  the number of boots so far

SIM=${SIM:-/sim}
APPLIANCE_LIB=/usr/lib/appliance
APPLIANCE_RUN=/run/appliance
DEVICE_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

sim_load_scenario() {
    # Defaults describe a healthy appliance; the scenario file overrides them.
    RK_VERSION=1.0.0.12
    RK_MODEL=RV1126B
    VERSION_FILE=            # a file in /sim used verbatim as /etc/version
    CPU_SERIAL=8a3f2c5d9e104b67
    CPUINFO_FILE=            # a file in /sim used verbatim as /proc/cpuinfo
    WLAN_MAC=a4:7b:9d:01:2c:3e
    LT7911_FW=v1.2.5
    RX_HDP=0
    USB_CONFIG="usb_acm_en usb_adb_en"
    USB_LINK_DROP=1          # the gadget restart takes the serial link away for a moment
    START_TETHYD=1
    TETHYD_DEVICE=/dev/ttyACM0
    TETHYD_BAUD=1500000
    UPDATE=none              # none | apply: what xS99_checkUpdate does
    UPDATE_SECONDS=0
    UPDATE_LINES=            # extra lines the update script writes into the result file
    UPDATE_VERSION=          # RK_VERSION after an applied update
    VENDOR_STORAGE_STATUS=0
    LT7911_SECONDS=2
    LT7911_STATUS=0
    LT7911_NEW_FW=           # fw_version after a successful flash
    ZELK=1                   # the main application runs
    ZELK_DAEMON=S60zZelkDaemon   # init entry that starts it; empty: no such entry
    WPA=1
    UMS_MOUNT_STATUS=0       # non-zero: mounting the shared image fails with this status
    UMS_IMAGE_KB=8192
    if [[ -r $SIM/scenario ]]; then
        # shellcheck disable=SC1091
        source "$SIM/scenario"
    fi
}

# The first ancestor that is not a shell or a launcher: who really made the call.
sim_caller() {
    local pid=$PPID stat comm
    # PID 0: the parent is outside the appliance (scripts/appliance exec).
    [[ $pid -eq 0 ]] && { printf 'bench'; return; }
    while [[ $pid -gt 1 ]]; do
        stat=$(<"/proc/$pid/stat") 2>/dev/null || break
        comm=${stat#*(}
        comm=${comm%)*}
        case $comm in
            sh | bash | ash | dash | busybox | setsid | env | timeout | nsenter) ;;
            *) printf '%s' "$comm"; return ;;
        esac
        stat=${stat##*) }
        read -r _ pid _ <<<"$stat"
        [[ $pid -eq 0 ]] && { printf 'bench'; return; }
    done
    printf '?'
}

# sim_record NAME ARG...: one line in calls.log (a single short append, so lines from
# concurrent callers never interleave).
sim_record() {
    local name=$1 args="" a
    shift
    for a in "$@"; do
        args+="${args:+ }$(printf '%q' "$a")"
    done
    printf '%s\t%s\t%s\t%s\n' "$name" "$args" "$PWD" "$(sim_caller)" >>"$SIM/calls.log"
}

sim_boot_log() {
    printf '%s %s\n' "$(date +%H:%M:%S.%N | cut -c1-12)" "$*" >>"$SIM/boot.log"
}

# now_ms, wait_until: installed beside this file; in the source tree, in scripts/lib.
if [[ -r $(dirname "${BASH_SOURCE[0]}")/wait-lib.sh ]]; then
    # shellcheck source=scripts/lib/wait-lib.sh
    source "$(dirname "${BASH_SOURCE[0]}")/wait-lib.sh"
else
    # shellcheck source=scripts/lib/wait-lib.sh
    source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/wait-lib.sh"
fi
