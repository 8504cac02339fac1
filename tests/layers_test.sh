#!/usr/bin/env bash
# The folders of src/ are its layers. A unit may include the headers of its own folder and of the
# folders on the floors below its own, never of one above nor of another folder on its floor: a
# new unit's folder decides what it may include. The front ends sit on top and each builds a
# mailbox job; the run of a job, the session and the walk, what judges a message, and the network
# lie below them, in that order. Each include names the folder of what it includes
# ("session/pop3.h"). And no two units include each other, however far round.
# Usage: layers_test.sh SRC_DIR
set -euo pipefail
src=$1

# Lowest first; folders on one floor know nothing of each other. base: text and number helpers;
# system: processes, descriptors and secrets; net: the network and TLS; state: what the program
# keeps between runs; job: the job and its settings; judge: what selects a message; oauth2: the
# provider's tokens; session: the POP3 session and its walk; run: one run of a job; front: the
# command line, the accounts file and the web form, each building a job; at the top, main.
floors=(
    "base"
    "system"
    "net"
    "state job judge"
    "oauth2 session"
    "run"
    "front/cgi"
    "front/cli"
    "front/accounts"
    "."
)

declare -A floorOf
for i in "${!floors[@]}"; do
    for folder in ${floors[$i]}; do
        floorOf[$folder]=$i
    done
done

status=0
pairs=()
while read -r file; do
    folder=$(dirname "${file#"$src"/}")
    unit=$folder/$(basename "${file%.*}")
    if [ -z "${floorOf[$folder]+set}" ]; then
        echo "${file#"$src"/} is in $folder/, which is on no floor: add the folder to $0"
        status=1
        continue
    fi
    while read -r included; do
        other=$(dirname "$included")
        pairs+=("${unit#./}" "${included%.h}")
        if [ ! -e "$src/$included" ]; then
            echo "${file#"$src"/} includes \"$included\": no such header under src/"
            status=1
        elif [ -z "${floorOf[$other]+set}" ]; then
            echo "${file#"$src"/} includes $included, which is in a folder on no floor"
            status=1
        elif [ "$other" != "$folder" ] && ((floorOf[$other] >= floorOf[$folder])); then
            echo "${file#"$src"/} includes $included, from a folder not below its own"
            status=1
        fi
    done < <(sed -n 's/^#include "\([a-z0-9_/]*\.h\)".*/\1/p' "$file")
done < <(find "$src" -name '*.cpp' -o -name '*.h' | sort)

# A unit's .cpp and .h are one node; tsort names any loop it finds on standard error.
if loops=$(printf '%s %s\n' "${pairs[@]}" | tsort 2>&1 >/dev/null) && [ -z "$loops" ]; then
    :
else
    echo "units include each other in a loop:"
    echo "$loops" | sed 's/^tsort: /  /'
    status=1
fi
exit $status
