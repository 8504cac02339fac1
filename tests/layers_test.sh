#!/usr/bin/env bash
# The units of src/ in layers, lowest first: a unit may include the headers of its own layer and
# of those below it, never of one above. The front ends sit on top and each builds a mailbox job;
# the run of a job, the session, the walk and the line connection lie below them, in that order.
# A unit missing from the list fails the test, so that a new one is placed on purpose.
# Usage: layers_test.sh SRC_DIR
set -euo pipefail
src=$1

layers=(
    "text base64 secret numbers response_code mail_date deadline descriptor private_file nearest message_runs quota uidl_listing lock_file first_seen mailbox_lock shard sasl terminal progress subprocess home_path signal_forwarding oauth2_provider oauth2_reply token_store"
    "server_address resolver certificate tls connection connection_wait open_connection socket https_post"
    "job settings setting_values setting_row setting_checks"
    "match shell_words filter_process filter reply password captured_run worker_pool oauth2_exchange oauth2_grant"
    "outcome exchange login listings walk walk_observer walk_window walk_messages walk_undo pipeline pop3 server_info"
    "job_lock"
    "job_run run_report run_log result_page retry print_config oauth2_run"
    "command_line help cgi_form cgi_policy"
    "account_keys accounts account_overlay cgi server_arguments"
    "account_run"
    "main entry"
)

declare -A layerOf
for i in "${!layers[@]}"; do
    for unit in ${layers[$i]}; do
        layerOf[$unit]=$i
    done
done

status=0
for file in "$src"/*.cpp "$src"/*.h; do
    unit=$(basename "${file%.*}")
    if [ -z "${layerOf[$unit]+set}" ]; then
        echo "$unit is in no layer: add it to $0"
        status=1
        continue
    fi
    while read -r included; do
        other=${included%.h}
        if [ -z "${layerOf[$other]+set}" ]; then
            echo "$(basename "$file") includes $included, which is in no layer"
            status=1
        elif ((layerOf[$other] > layerOf[$unit])); then
            echo "$(basename "$file") includes $included, a unit above it"
            status=1
        fi
    done < <(sed -n 's/^#include "\([a-z0-9_]*\.h\)".*/\1/p' "$file")
done
exit $status
