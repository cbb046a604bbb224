# SPDX-License-Identifier: Apache-2.0
# bash completion for tethyctl: commands, their options and the values they take.
_tethyctl() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local commands="alive pair pair-data auto-present usb adb-state version fw-version model mac
        serial set-serial lt7911-version lt7911-upgrade upgrade-state dp-check led update
        update-result update-failed reboot sync cmd-version raw legacy monitor"
    local global="--device -d --baud -b --timeout -t --json --show-secrets --no-wait --help -h
        --version"

    # Values of the options that take one.
    case $prev in
        --device | -d)
            local devices
            devices=$(compgen -G '/dev/ttyACM*'; compgen -G '/dev/ttyUSB*'; compgen -G '/dev/ttyS*')
            COMPREPLY=($(compgen -W "$devices" -- "$cur") $(compgen -f -- "$cur"))
            return
            ;;
        --baud | -b)
            COMPREPLY=($(compgen -W "1500000 921600 460800 115200" -- "$cur"))
            return
            ;;
        --timeout | -t | --essid | --target | --fw-ver | --auto-present | --eap-method | \
            --phase2 | --eap-id | --name | --psk | --eap-pwd | --wep-key)
            return # free text
            ;;
        --version)
            # lt7911-upgrade's firmware version; elsewhere the flag that takes no value
            [[ " ${words[*]:1:cword-1} " == *" lt7911-upgrade "* ]] && return
            ;;
        --wifisec)
            COMPREPLY=($(compgen -W "wpa2psk/aes wpa3sae/aes wpa3mix wpaeap none open/wep
                shared/wep" -- "$cur"))
            return
            ;;
        --psk-file | --eap-pwd-file | --wep-key-file | --capture)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --adb | --ums)
            COMPREPLY=($(compgen -W "on off" -- "$cur"))
            return
            ;;
        --code)
            COMPREPLY=($(compgen -W "1501 1601 1701" -- "$cur"))
            return
            ;;
    esac

    # The command: the first word that is neither an option nor an option's value.
    local i command=
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --device | -d | --baud | -b | --timeout | -t) ((i++)) ;;
            -*) ;;
            *) command=${words[i]}; break ;;
        esac
    done

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$global" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    local own= args=
    case $command in
        pair)
            own="--essid --wifisec --target --fw-ver --auto-present --eap-method --phase2
                --eap-id --psk-file --psk --eap-pwd-file --eap-pwd --wep-key-file --wep-key"
            ;;
        usb) own="--adb --ums --keep-daemon --code" ;;
        lt7911-upgrade) own="--name --version" ;;
        monitor) own="--capture" ;;
        led) args="updating fail" ;;
        update-failed) args="1211 1221 1231" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$own $global" -- "$cur"))
    elif [[ -n $args ]]; then
        COMPREPLY=($(compgen -W "$args" -- "$cur"))
    fi
}
complete -F _tethyctl tethyctl
