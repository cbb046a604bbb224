#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The harness's secrets check itself, on records written here (no appliance): a key sent in a
# request is found in the daemon's logs in each form it can take there, and a log that shows
# only the key's length passes.
source "$(dirname "$0")/lib.sh"

records=$(mktemp -d)
e2e_on_exit "rm -rf '$records'"

note "keys are taken from what a request carries, decoded"
E2E_SECRETS=()
e2e_secrets_in $'M\x04#{"essid":"n","psk":"Tide\\u0023P\\"ool","eap_pwd":"e/ap\\\\pw"}#{"wep_key":"w3pK"}'
assert_eq 'Tide#P"ool|Tide\u0023P\"ool|e/ap\pw|e/ap\\pw|w3pK|w3pK' \
    "$(IFS='|'; echo "${E2E_SECRETS[*]}")" "registered secrets"

# log line | whether the check must report it
cases=(
    'paring_process - Parse Data: Tide#P"ool|leak'
    'request cmmmand code: 1101, data:{"psk":"Tide#P\"ool"}|leak'
    'WIFIPWD="Tide#P\"ool" written|leak'
    'eap: e/ap\pw|leak'
    'EAPPW=e\/ap\\\\pw|leak'
    'request cmmmand code: 1101, data:87|clean'
    'paring_process - WIFIPWD: 9|clean'
)
for c in "${cases[@]}"; do
    line=${c%|*} want=${c##*|}
    for file in syslog.log tethyd.log; do
        : >"$records/syslog.log"
        : >"$records/tethyd.log"
        printf '%s\n' "$line" >"$records/$file"
        got=clean
        secrets_leaked "$records" "${E2E_SECRETS[@]}" >/dev/null && got=leak
        assert_eq "$want" "$got" "the check on [$line] in $file"
    done
done
E2E_SECRETS=()
e2e_pass
