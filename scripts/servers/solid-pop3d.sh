# solid-pop3d (Debian's solid-pop3d) as a throwaway POP3 server, to the interface of
# scripts/servers.sh. It logs in through PAM as a real user (mbsolid), is run inetd-style under socat
# on a free port of 127.0.0.1, and serves an mbox under DIR (its -n and -t options). It offers no
# TLS and no SASL, refuses CAPA, writes every line in a write(2) of its own and drops the connection
# after five -ERR replies in the TRANSACTION state.

# shellcheck source=sandbox-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/sandbox-lib.sh"

solid_user=mbsolid
solid_cache=$sandbox_cache/solid-pop3d

server_install() {
    # Its Conflicts: pop3-server keeps it off beside dovecot-pop3d: its libraries through apt-get,
    # the package itself unpacked.
    sandbox_apt_install socat libpam0g libpam-runtime liblockfile1 python3 || return 1
    sandbox_unpack_deb solid-pop3d "$solid_cache" || return 1
    # What the package's postinst would make. Without the user spop3d it exits right after accept,
    # without a greeting; without the bulletins folder PASS fails once the user has a home.
    if ! id spop3d >/dev/null 2>&1; then
        useradd --system -g mail -d /nonexistent -s /usr/sbin/nologin spop3d || return 1
    fi
    install -d -m 0755 /var/lib/solid-pop3d/bulletins || return 1
    [ -f /etc/pam.d/solid-pop3d ] || install -m 0644 "$solid_cache/etc/pam.d/solid-pop3d" /etc/pam.d/solid-pop3d
    [ -f /etc/spop3d.conf ] || install -m 0644 "$solid_cache/etc/spop3d.conf" /etc/spop3d.conf
}

server_version() {
    echo "solid-pop3d $(sandbox_unpacked_version "$solid_cache" solid-pop3d)"
}

server_start() {
    local dir=$1 port password=Test-pw1
    sandbox_lock solid-pop3d || return 1
    chmod 0755 "$dir" || return 1
    mkdir -p "$dir/home" "$dir/mail" || return 1
    sandbox_add_user "$solid_user" "$password" "$dir/home" || return 1
    # The folder the mbox's dot-lock is made in belongs to the user the server becomes.
    chown "$solid_user:mail" "$dir/home" "$dir/mail" || return 1
    install -o "$solid_user" -g mail -m 0600 /dev/null "$dir/mail/mbox" || return 1
    port=$(sandbox_free_port) || return 1
    sandbox_start_inetd "$dir" "$port" "$solid_cache/usr/sbin/solid-pop3d" -n "$dir/mail/mbox" -t mailbox ||
        return 1
    if ! sandbox_wait_greeting "$port" "$(cat "$dir/socat.pid")"; then
        echo "solid-pop3d did not greet on 127.0.0.1:$port; see $dir/socat.log" >&2
        return 1
    fi
    sandbox_write_env "$dir" "$port" "$solid_user" "$password" no
}

server_fill() {
    local dir=$1 mbox=$1/mail/mbox
    shift
    sandbox_fill_mbox "$mbox" "$@" || return 1
    chown "$solid_user:mail" "$mbox" && chmod 0600 "$mbox"
}

server_stop() {
    local dir=$1
    sandbox_stop_group "$dir/socat.pid"
    # Only a run that holds the lock added the user; another run's user is left alone.
    if sandbox_owns solid-pop3d; then
        sandbox_remove_user "$solid_user"
        sandbox_unlock
    fi
}
