# SPDX-License-Identifier: Apache-2.0
# bash completion for tethyctl: commands, their options and the values they take.

# The serial devices of this host, each once: stable /dev/serial/by-id names first.
_tethyctl_devices() {
    local -A seen=()
    local d
    for d in /dev/serial/by-id/* /dev/ttyACM* /dev/ttyUSB* /dev/ttyS* /dev/ttyAMA*; do
        [[ -e $d && -z ${seen[$d]} ]] || continue
        seen[$d]=1
        printf '%s\n' "$d"
    done
}

_tethyctl() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        # -n =: "--opt=value" stays one word, split below.
        _init_completion -n = || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi
    # "--opt=value": complete the value, and keep the part before it in what replaces the
    # word. Without bash-completion readline splits it into "--opt", "=" and the value.
    local prefix=''
    if [[ $cur == --*=* ]]; then
        prev=${cur%%=*}
        prefix=$prev=
        cur=${cur#*=}
    elif [[ $cur == = && $prev == --* ]]; then
        cur=
    elif [[ $prev == = && $cword -ge 2 && ${words[cword - 2]} == --* ]]; then
        prev=${words[cword - 2]}
    fi

    local commands="alive pair pair-data auto-present usb adb-state version fw-version model mac
        serial set-serial lt7911-version lt7911-upgrade upgrade-state dp-check led update
        update-result update-failed reboot sync cmd-version raw legacy monitor ports"

    # The command: the first word that is neither an option nor an option's value.
    local i command=''
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --*=*) ;;
            --device | -d | --baud | -b | --timeout | -t)
                [[ ${words[i + 1]} == = ]] && ((i++))
                ((i++))
                ;;
            -*) ;;
            *) command=${words[i]}; break ;;
        esac
    done

    local reply=()
    # Values of the options that take one.
    case $prev in
        --device | -d)
            local -A seen=()
            local d
            while IFS= read -r d; do
                [[ $d == "$cur"* ]] && { seen[$d]=1; reply+=("$d"); }
            done < <(_tethyctl_devices)
            # Any other path (a pty, a link) as a file, unless it is listed already.
            while IFS= read -r d; do
                [[ -z ${seen[$d]} ]] && reply+=("$d")
            done < <(compgen -f -- "$cur")
            ;;
        --baud | -b) mapfile -t reply < <(compgen -W "1500000 921600 460800 115200" -- "$cur") ;;
        --timeout | -t | --essid | --target | --fw-ver | --auto-present | --eap-method | \
            --phase2 | --eap-id | --name | --psk | --eap-pwd | --wep-key)
            return # free text
            ;;
        --version)
            # lt7911-upgrade's firmware version; elsewhere the flag that takes no value
            [[ $command == lt7911-upgrade ]] && return
            ;;
        --wifisec)
            mapfile -t reply < <(compgen -W "wpa2psk/aes wpa3sae/aes wpa3mix wpaeap none open/wep
                shared/wep" -- "$cur")
            ;;
        --psk-file | --eap-pwd-file | --wep-key-file | --capture)
            mapfile -t reply < <(compgen -f -- "$cur")
            ;;
        --adb | --ums) mapfile -t reply < <(compgen -W "on off" -- "$cur") ;;
        --code) mapfile -t reply < <(compgen -W "1501 1601 1701" -- "$cur") ;;
    esac
    if [[ ${#reply[@]} -gt 0 || -n $prefix ]]; then
        COMPREPLY=("${reply[@]/#/$prefix}")
        return
    fi
    case $prev in
        --device | -d | --baud | -b | --wifisec | --psk-file | --eap-pwd-file | \
            --wep-key-file | --capture | --adb | --ums | --code)
            return
            ;;
    esac

    # Options for every command; before a command also the program's own.
    local global="--device -d --baud -b --timeout -t --json --show-secrets --quiet -q
        --trace -v"
    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W \
                "$global --no-wait --no-confirm --help -h --version" \
                -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        fi
        return
    fi

    # What applies after the command: its own options, and the waits of those that send.
    local own='' args='' sends=--no-wait
    case $command in
        pair)
            own="--essid --wifisec --target --fw-ver --auto-present --eap-method --phase2
                --eap-id --psk-file --psk --eap-pwd-file --eap-pwd --wep-key-file --wep-key"
            ;;
        usb) own="--adb --ums --keep-daemon --code" ;;
        lt7911-upgrade) own="--name --version" ;;
        monitor) own="--capture" sends= ;;
        update-result) sends= ;;
        ports) global="--device -d --json" sends= ;;
        led) args="updating fail" ;;
        update-failed) args="1211 1221 1231" sends="--no-wait --no-confirm" ;;
        legacy) sends="--no-wait --no-confirm" ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$own $global $sends --help" -- "$cur")
    elif [[ -n $args ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$args" -- "$cur")
    fi
}
complete -F _tethyctl tethyctl
