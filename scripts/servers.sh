#!/usr/bin/env bash
# The server matrix: runs build/mailbroom (or $MAILBROOM) against real POP3 servers, one at a
# time in a throwaway sandbox each (scripts/servers/NAME.sh), and prints a table of behaviour by
# server. Exits non-zero when any behaviour fails or a server cannot run. Needs root (it installs
# the servers' packages and adds users). See doc/servers.md.
# Usage: scripts/servers.sh [--only TEXT] [--markdown FILE] [--keep] [NAME...]
#        NAME: dovecot courier cyrus mailutils popa3d solid-pop3d (default: all)
set -euo pipefail
exec python3 "$(dirname "$0")/servers/matrix.py" "$@"
