# Pieces the Courier, popa3d and solid-pop3d sandboxes share beyond common.sh: real users that log
# in through PAM, mbox files, inetd-style servers under socat, a lock that keeps two runs of one
# sandbox apart, a TLS greeting. Sourced by scripts/servers/NAME.sh; nothing here starts anything
# on its own. Every function prints nothing on success and says what failed on standard error.

# shellcheck source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The packages' Conflicts: pop3-server keeps them off a machine with dovecot-pop3d: their files are
# unpacked here instead, one folder per server, and reused when present.
# shellcheck disable=SC2034 # used by the sandboxes that source this file
sandbox_cache=/var/cache/mailbroom-servers

# How many times a wait below looks again, 0.05 s apart, for what it waits for (about 30 s, as
# sandbox_wait_greeting): the wait ends as soon as it is there.
sandbox_wait_tries=600

# sandbox_unpacked_version CACHE PACKAGE: the Debian version of the package unpacked in CACHE
# (by sandbox_unpack_deb, which keeps its .deb there).
sandbox_unpacked_version() {
    dpkg-deb -f "$1/$2"_*.deb Version
}

# How long server_start waits for another run of the same sandbox (another engineer's matrix) to
# stop: their users, spool files and Courier's authdaemond would clash.
sandbox_lock_seconds=900

# sandbox_lock NAME [SECONDS]: waits (SECONDS, else sandbox_lock_seconds) until no other run of
# the sandbox NAME holds its lock, then holds it in this shell (the one that calls server_start
# and server_stop) until sandbox_unlock. With SECONDS 0 it only tries, and says nothing.
sandbox_lock() {
    local seconds=${2:-$sandbox_lock_seconds}
    [ -n "${sandbox_lock_fd:-}" ] && return 0
    exec {sandbox_lock_fd}>"/run/lock/mailbroom-server-$1.lock" || return 1
    if ! flock -w "$seconds" "$sandbox_lock_fd"; then
        ((seconds > 0)) && echo "another run of the $1 sandbox held its lock for $seconds s" >&2
        exec {sandbox_lock_fd}>&-
        unset sandbox_lock_fd
        return 1
    fi
}

# sandbox_owns NAME: whether this shell holds the lock of the sandbox NAME, or can take it at
# once (a server_stop in a shell of its own, after the one that started was killed): then what
# the sandbox added to the system is this run's to remove.
sandbox_owns() {
    [ -n "${sandbox_lock_fd:-}" ] || sandbox_lock "$1" 0
}

sandbox_unlock() {
    [ -n "${sandbox_lock_fd:-}" ] || return 0
    exec {sandbox_lock_fd}>&-
    unset sandbox_lock_fd
}

# sandbox_spawn LOG PIDFILE COMMAND...: COMMAND started in the background in a session (and
# process group) of its own whose id goes to PIDFILE, without the lock's descriptor, its output
# in LOG.
sandbox_spawn() {
    local log=$1 pidfile=$2
    shift 2
    (
        [ -n "${sandbox_lock_fd:-}" ] && exec {sandbox_lock_fd}>&-
        exec setsid "$@"
    ) </dev/null >"$log" 2>&1 &
    echo $! >"$pidfile"
}

# sandbox_stop_group PIDFILE: the process group led by the process in PIDFILE gone (TERM, then
# KILL after about 5 s), PIDFILE removed. Safe when PIDFILE is missing or the group is gone.
sandbox_stop_group() {
    local pidfile=$1 pid i
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    if [ -n "$pid" ]; then
        kill -TERM -- "-$pid" 2>/dev/null
        for ((i = 0; i < 100; i++)); do
            kill -0 -- "-$pid" 2>/dev/null || break
            sleep 0.05
        done
        kill -KILL -- "-$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    rm -f "$pidfile"
    return 0
}

# sandbox_add_user USER PASSWORD HOME: a real user for a server that logs in through PAM. Its
# password is set again when it exists (a run that was killed before its stop).
sandbox_add_user() {
    local user=$1 password=$2 home=$3
    if ! id "$user" >/dev/null 2>&1; then
        useradd -M -d "$home" -s /usr/sbin/nologin -g mail "$user" || return 1
    else
        usermod -d "$home" "$user" || return 1
    fi
    echo "$user:$password" | chpasswd
}

# sandbox_remove_user USER: the user gone, with its mail spool file.
sandbox_remove_user() {
    local user=$1
    if id "$user" >/dev/null 2>&1; then
        userdel "$user" || return 1
    fi
    rm -f "/var/mail/$user" "/var/mail/$user.lock"
}

# sandbox_fill_mbox MBOX FILE...: MBOX holds exactly these messages, in this order (mboxrd: a body
# line that starts with "From " after any number of ">" gets one more ">").
sandbox_fill_mbox() {
    local mbox=$1 file
    shift
    : >"$mbox.new" || return 1
    for file in "$@"; do
        {
            printf 'From mailbroom@example.org Thu Dec 17 10:00:00 2026\n'
            sed -e 's/^\(>*From \)/>\1/' "$file"
            # Each message ends with an empty line before the next From line.
            [ -n "$(tail -c 1 "$file")" ] && printf '\n'
            printf '\n'
        } >>"$mbox.new"
    done
    mv "$mbox.new" "$mbox"
}

# sandbox_start_inetd DIR PORT COMMAND...: COMMAND run for each connection to 127.0.0.1:PORT, as
# inetd runs it, by socat in a process group of its own (DIR/socat.pid; stop: sandbox_stop_group).
sandbox_start_inetd() {
    local dir=$1 port=$2
    shift 2
    local command
    printf -v command '%q ' "$@"
    # socat's EXEC splits at spaces and takes ',' '!' ':' as its own: the command goes through a
    # script file.
    printf '#!/bin/sh\nexec %s\n' "$command" >"$dir/inetd-command"
    chmod 700 "$dir/inetd-command"
    sandbox_spawn "$dir/socat.log" "$dir/socat.pid" \
        socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" "EXEC:$dir/inetd-command,nofork"
}

# sandbox_wait_greeting_tls PORT CA NAME: returns once a TLS connection to PORT, its certificate
# checked against CA, is greeted with +OK.
sandbox_wait_greeting_tls() {
    local port=$1 ca=$2 name=$3 i
    for ((i = 0; i < sandbox_wait_tries; i++)); do
        if python3 - "$port" "$ca" 2>/dev/null <<'PY'; then
import socket, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[2])
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10) as plain:
    with context.wrap_socket(plain, server_hostname="localhost") as tls:
        sys.exit(0 if tls.makefile("rb").readline().startswith(b"+OK") else 1)
PY
            return 0
        fi
        sleep 0.05
    done
    echo "$name did not greet over TLS on 127.0.0.1:$port" >&2
    return 1
}
