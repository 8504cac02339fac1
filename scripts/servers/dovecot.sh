# The Dovecot sandbox of the server matrix (scripts/servers.sh): Dovecot's POP3 server from its own
# configuration under DIR, one user (alice) in a passwd-file, a Maildir, STLS on the plain port and
# pop3s on a second one, SASL PLAIN: scripts/dovecot-sandbox.sh's configuration (the demo's and the
# benchmark's), with TLS.
# Dovecot will not serve mail as root: the mailbox belongs to uid 1000, which need not exist.

# The demo's sandbox first: common.sh's helpers of the same names are the matrix's.
source "$(dirname "${BASH_SOURCE[0]}")/../dovecot-sandbox.sh"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

server_install() {
    sandbox_apt_install dovecot-pop3d || return 1
    sandbox_stop_new_service dovecot-pop3d dovecot
}

server_version() {
    echo "Dovecot $(dovecot --version | cut -d' ' -f1)"
}

server_start() {
    local dir=$1 port tls_port
    port=$(sandbox_free_port) && tls_port=$(sandbox_free_port) || return 1
    while [ "$tls_port" = "$port" ]; do tls_port=$(sandbox_free_port); done
    sandbox_make_ca "$dir/tls" || return 1
    # The demo's configuration, with TLS: STLS on the plain port, pop3s on the second.
    sandbox_config "$dir" "$port" "$dir/tls" "$tls_port" || return 1
    dovecot -c "$dir/dovecot.conf" -F >>"$dir/dovecot.log" 2>&1 &
    echo $! >"$dir/dovecot.pid"
    if ! sandbox_wait_greeting "$port" "$(cat "$dir/dovecot.pid")"; then
        echo "Dovecot did not greet on 127.0.0.1:$port:" >&2
        tail -n 20 "$dir/dovecot.log" >&2
        return 1
    fi
    sandbox_write_env "$dir" "$port" alice secret yes "$tls_port"
}

server_fill() {
    local dir=$1 maildir=$1/home/alice/Maildir stamp i=0 file
    shift
    find "$maildir/cur" "$maildir/new" "$maildir/tmp" -type f -delete || return 1
    # Dovecot numbers the messages in the order of their names, and remembers the names of
    # messages it has expunged: every name is new.
    stamp=$(date +%s%N)
    for file in "$@"; do
        i=$((i + 1))
        cp "$file" "$maildir/new/$stamp.$((100000 + i)).matrix" || return 1
    done
    chmod 666 "$maildir"/new/* 2>/dev/null
    return 0
}

server_stop() {
    sandbox_stop_pidfile "$1/dovecot.pid"
}
