#!/usr/bin/env bash
# The bash completion offers what each position of a mailbroom command line takes.
# Usage: completion_test.sh COMPLETION
set -uo pipefail
source "$1"

scratch=$(mktemp -d /tmp/mailbroom-completion-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/pw-alice" "$scratch/pw-bob" "$scratch/other"
export MAILBROOM_TEST_SECRET=x
# A command of a unique name on PATH, for the completion of --password-command.
mkdir "$scratch/bin" && printf '#!/bin/sh\n' >"$scratch/bin/mailbroom_test_helper"
chmod +x "$scratch/bin/mailbroom_test_helper"
PATH=$scratch/bin:$PATH

status=0
# expect WANTED WORD...: completes the last WORD as bash splits the line (at blanks, "=" and
# ":") and compares the answers, sorted and joined by blanks, with WANTED.
expect() {
    local wanted=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _mailbroom
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' ')
    if [ "$got" != "$wanted" ]; then
        echo "completing: ${*:2}"
        echo "  wanted: $wanted"
        echo "  got:    $got"
        status=1
    fi
}

# Long options by their prefix; those that take a value end in "=".
expect '--password-command= --password-env= --password-file=' mailbroom --pass
expect '--help' mailbroom -s --he
# A lone dash: every flag and every long option.
expect '--account= --age-from= --all-accounts --auth= --config= --help --ignore-case --jitter= --jobs= --keep-newest= --keep-under= --larger-than= --match= --max-time= --no-pipelining --oauth2-auth-url= --oauth2-client-id= --oauth2-client-secret-file= --oauth2-device-url= --oauth2-login --oauth2-scope= --oauth2-tenant= --oauth2-token-url= --oauth2= --older-than= --parallel= --password-command= --password-env= --password-file= --print-config --quiet --report= --retry= --run-max-time= --server-info --shard= --starttls --state-dir= --summary --syslog --timeout= --tls-fingerprint= --tls-min-version= --tls-trust-file= --version --wait-lock -d -e -s -t -v' mailbroom -
# File names after --password-file=, whether bash split the word at the "=" or not.
expect "$scratch/pw-alice $scratch/pw-bob" mailbroom --password-file = "$scratch/pw"
expect "$scratch/pw-alice $scratch/pw-bob" mailbroom -d --password-file=$scratch/pw
# File names after --config, with "=" or as the next word.
expect "$scratch/pw-alice $scratch/pw-bob" mailbroom --config=$scratch/pw
expect "$scratch/pw-alice $scratch/pw-bob" mailbroom --config "$scratch/pw"
# The versions after --tls-min-version, and PEM files after --tls-trust-file.
expect '1.2 1.3' mailbroom --tls-min-version = 1
expect "$scratch/pw-alice $scratch/pw-bob" mailbroom --tls-trust-file "$scratch/pw"
# Variable names after --password-env=.
expect 'MAILBROOM_TEST_SECRET' mailbroom --password-env = MAILBROOM_TEST_S
# The mechanisms after --auth=, and commands after --password-command=.
expect 'oauthbearer' mailbroom --auth = oa
expect 'xoauth2' mailbroom -s --auth=xo
expect 'first-seen' mailbroom -d --age-from=fi
expect 'mailbroom_test_helper' mailbroom --password-command = mailbroom_test_hel
# The value as the next word ("--password-file FILE") is completed alike, and is no server.
expect "$scratch/pw-alice $scratch/pw-bob" mailbroom --password-file "$scratch/pw"
expect 'localhost' mailbroom --timeout 60 -s localh
# A number is the user's to type.
expect '' mailbroom --jobs = ''
# Flags end at the server: nothing is offered for the user name or the password.
expect '' mailbroom -s pop.example.org ''
expect '' mailbroom -s pop.example.org alice -
# The server is a host name.
expect 'localhost' mailbroom -s localh
exit $status
