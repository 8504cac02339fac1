# The GNU Mailutils sandbox of the server matrix (scripts/servers.sh): Mailutils' pop3d as a
# daemon from its own configuration under DIR, serving the mbox of a real system user
# (mbmailutils, added here and removed at stop) from a spool folder under DIR. It logs in
# through the system's password database ("generic" and "system" modules), locks the mbox with a
# dotlock (so a second login is refused with [IN-USE]) and rewrites the mbox at QUIT with X-UIDL
# and Status fields. One server block offers STLS on the plain port, another pop3s.

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

mailutils_user=mbmailutils
mailutils_password=Test-pw1

server_install() {
    sandbox_apt_install mailutils-pop3d openssl || return 1
    sandbox_stop_new_service mailutils-pop3d mailutils-pop3d
}

server_version() {
    echo "GNU Mailutils pop3d $(pop3d --version | sed -n '1s/.* //p')"
}

server_start() {
    local dir=$1 port tls_port
    port=$(sandbox_free_port) && tls_port=$(sandbox_free_port) || return 1
    while [ "$tls_port" = "$port" ]; do tls_port=$(sandbox_free_port); done
    mkdir -p "$dir/spool" || return 1
    chmod 755 "$dir"
    chmod 1777 "$dir/spool"
    sandbox_make_ca "$dir/tls" || return 1
    chmod 600 "$dir/tls/server.key"
    # The user is this sandbox's own: one left by a run that was killed is taken over.
    if ! id "$mailutils_user" >/dev/null 2>&1; then
        useradd -M -d "$dir/spool" -s /usr/sbin/nologin "$mailutils_user" || return 1
    fi
    touch "$dir/added-user"
    echo "$mailutils_user:$mailutils_password" | chpasswd || return 1
    install -m 600 -o "$mailutils_user" /dev/null "$dir/spool/$mailutils_user" || return 1
    cat >"$dir/pop3d.conf" <<CONF
mode daemon;
foreground yes;
pidfile "$dir/pop3d.pid";
logging { syslog no; };
mailbox { mail-spool "$dir/spool"; mailbox-type mbox; };
auth { authentication generic:system; authorization system; };
locking { type dotlock; };
tls-file-checks { key-file none; cert-file none; ca-file none; };
tls {
  ssl-certificate-file "$dir/tls/server.pem";
  ssl-key-file "$dir/tls/server.key";
};
server 127.0.0.1:$port { transcript no; tls-mode ondemand; };
server 127.0.0.1:$tls_port { transcript no; tls-mode connection; };
CONF
    if ! pop3d --config-file="$dir/pop3d.conf" --config-lint >"$dir/lint.log" 2>&1; then
        echo "pop3d refuses its configuration:" >&2
        cat "$dir/lint.log" >&2
        return 1
    fi
    pop3d --config-file="$dir/pop3d.conf" >>"$dir/pop3d.log" 2>&1 &
    echo $! >"$dir/pop3d.started"
    if ! sandbox_wait_greeting "$port" "$(cat "$dir/pop3d.started")"; then
        echo "Mailutils pop3d did not greet on 127.0.0.1:$port:" >&2
        tail -n 20 "$dir/pop3d.log" >&2
        return 1
    fi
    sandbox_write_env "$dir" "$port" "$mailutils_user" "$mailutils_password" no "$tls_port"
}

# Mailutils delivers through its mda, a package of its own; the mbox is written here instead, in
# the form pop3d reads: a "From " line before each message, a blank line after it, and body lines
# that start with "From " quoted with ">" (mboxrd).
server_fill() {
    local dir=$1 mbox=$1/spool/$mailutils_user file
    shift
    : >"$mbox.new" || return 1
    for file in "$@"; do
        {
            echo "From sender@example.net $(LC_ALL=C date -u '+%a %b %e %H:%M:%S %Y')"
            sed -e 's/^\(>*From \)/>\1/' "$file"
            echo
        } >>"$mbox.new" || return 1
    done
    chown "$mailutils_user" "$mbox.new" && chmod 600 "$mbox.new" && mv "$mbox.new" "$mbox"
}

server_stop() {
    local dir=$1
    sandbox_stop_pidfile "$dir/pop3d.started"
    if [ -f "$dir/added-user" ]; then
        userdel "$mailutils_user" 2>/dev/null || true
        rm -f "$dir/added-user"
    fi
}
