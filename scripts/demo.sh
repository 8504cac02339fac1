#!/usr/bin/env bash
# Builds mailbroom, starts a throwaway Dovecot POP3 server on loopback with a sample mailbox, and
# shows mailbroom counting it, judging it with a filter (a dry run), and emptying it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh demo
. scripts/dovecot-sandbox.sh

cmake -S . -B build >/dev/null
cmake --build build --target mailbroom -j"$(nproc)" >/dev/null
broom=build/mailbroom

dir=$(mktemp -d /tmp/mailbroom-demo-XXXXXX)
trap 'sandbox_stop "$dir"; rm -rf "$dir"' EXIT
port=$(sandbox_free_port)
sandbox_start "$dir" "$port"
sandbox_seed "$dir" 6
server=127.0.0.1:$port

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; "$@"; }
echo "A throwaway Dovecot serves alice's mailbox on $server; it holds $(sandbox_count "$dir") messages."
step "$broom" -v -s "$server" alice secret
step "$broom" -v -s '-egrep -q "^Subject: \[SPAM\]"' "$server" alice secret
step "$broom" -d '-egrep -q "^Subject: \[SPAM\]"' "$server" alice secret
echo "(The mailbox now holds $(sandbox_count "$dir") messages: the spam is gone.)"
step "$broom" -v -d "$server" alice secret
echo
echo "The mailbox now holds $(sandbox_count "$dir") messages."
