# popa3d (Debian's popa3d) as a throwaway POP3 server, to the interface of scripts/servers.sh.
# popa3d has no configuration file: its paths are compiled in. It logs in through PAM as a real
# user (mbpopa3d) whose mailbox is /var/mail/mbpopa3d (mbox), chroots to /var/lib/popa3d as its
# own user popa3d, and is run inetd-style under socat on a free port of 127.0.0.1 (its daemon mode
# binds port 110 on every address). It offers no TLS and no SASL, and answers CAPA with -ERR.

# shellcheck source=sandbox-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/sandbox-lib.sh"

popa3d_user=mbpopa3d
popa3d_cache=$sandbox_cache/popa3d

server_install() {
    # Its Conflicts: pop3-server keeps it off beside dovecot-pop3d: its libraries through apt-get,
    # the package itself unpacked.
    sandbox_apt_install socat libpam0g libpam-runtime python3 || return 1
    sandbox_unpack_deb popa3d "$popa3d_cache" || return 1
    # What the package's postinst would make: the user it drops to and the folder it chroots to.
    if ! getent group popa3d >/dev/null; then
        groupadd --system popa3d || return 1
    fi
    if ! id popa3d >/dev/null 2>&1; then
        useradd --system -g popa3d -d /var/lib/popa3d -s /usr/sbin/nologin popa3d || return 1
    fi
    install -d -o root -g root -m 0755 /var/lib/popa3d || return 1
    [ -f /etc/pam.d/popa3d ] || install -m 0644 "$popa3d_cache/etc/pam.d/popa3d" /etc/pam.d/popa3d
}

server_version() {
    echo "popa3d $(sandbox_unpacked_version "$popa3d_cache" popa3d)"
}

server_start() {
    local dir=$1 port password=Test-pw1
    sandbox_lock popa3d || return 1
    mkdir -p "$dir/home" || return 1
    sandbox_add_user "$popa3d_user" "$password" "$dir/home" || return 1
    install -o "$popa3d_user" -g mail -m 0660 /dev/null "/var/mail/$popa3d_user" || return 1
    port=$(sandbox_free_port) || return 1
    sandbox_start_inetd "$dir" "$port" "$popa3d_cache/usr/sbin/popa3d" || return 1
    if ! sandbox_wait_greeting "$port" "$(cat "$dir/socat.pid")"; then
        echo "popa3d did not greet on 127.0.0.1:$port; see $dir/socat.log" >&2
        return 1
    fi
    sandbox_write_env "$dir" "$port" "$popa3d_user" "$password" no
}

server_fill() {
    local mbox=/var/mail/$popa3d_user
    shift
    sandbox_fill_mbox "$mbox" "$@" || return 1
    chown "$popa3d_user:mail" "$mbox" && chmod 0660 "$mbox" || return 1
    # popa3d waits a second before it reads an mbox changed within the current second (a writer
    # may still be at it): the filled mbox is dated two seconds back, which no writer is.
    touch -d "@$(($(date +%s) - 2))" "$mbox"
}

server_stop() {
    local dir=$1
    sandbox_stop_group "$dir/socat.pid"
    # Only a run that holds the lock added the user; another run's user is left alone.
    if sandbox_owns popa3d; then
        sandbox_remove_user "$popa3d_user"
        sandbox_unlock
    fi
}
