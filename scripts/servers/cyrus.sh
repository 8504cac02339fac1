# The Cyrus sandbox of the server matrix (scripts/servers.sh): Cyrus IMAP's POP3 server under its
# own master process, from an imapd.conf and a cyrus.conf under DIR, with its user (alice) in a
# private sasldb and its spool under DIR. Messages arrive through deliver and lmtpd, Cyrus's own
# delivery, which writes a Received field of its own on top of each. STLS on the plain port,
# pop3s on a second one, SASL PLAIN and LOGIN.
# cyrus-pop3d conflicts with dovecot-pop3d (both are a pop3-server): its .deb is unpacked into
# /var/cache/mailbroom-servers/cyrus and its pop3d run from there; the master, lmtpd and deliver
# come from cyrus-common, which installs beside Dovecot.

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

cyrus_cache=/var/cache/mailbroom-servers/cyrus
cyrus_bin=/usr/lib/cyrus/bin
cyrus_password=Test-pw1

server_install() {
    sandbox_apt_install cyrus-common sasl2-bin cyrus-admin openssl || return 1
    sandbox_unpack_deb cyrus-pop3d "$cyrus_cache" || return 1
    # The services their postinst scripts may have started (where policy-rc.d lets them).
    sandbox_stop_new_service cyrus-common cyrus-imapd
    sandbox_stop_new_service sasl2-bin saslauthd
}

server_version() {
    echo "Cyrus $(dpkg-deb -f "$cyrus_cache"/cyrus-pop3d_*.deb Version | sed 's/-[^-]*$//')"
}

server_start() {
    local dir=$1 port tls_port
    port=$(sandbox_free_port) && tls_port=$(sandbox_free_port) || return 1
    while [ "$tls_port" = "$port" ]; do tls_port=$(sandbox_free_port); done
    mkdir -p "$dir"/{conf,spool,run} || return 1
    chmod 755 "$dir"
    sandbox_make_ca "$dir/tls" || return 1
    cat >"$dir/imapd.conf" <<CONF
configdirectory: $dir/conf
partition-default: $dir/spool
admins: cyrus
sasl_pwcheck_method: auxprop
sasl_auxprop_plugin: sasldb
sasl_sasldb_path: $dir/sasldb2
sasl_mech_list: PLAIN LOGIN
allowplaintext: yes
autocreate_quota: 0
autocreate_post: 1
lmtpsocket: $dir/run/lmtp
idlesocket: $dir/run/idle
notifysocket: $dir/run/notify
unixhierarchysep: yes
# deliver drops a message whose Message-ID it delivered before: every fill delivers the same ones.
duplicatesuppression: 0
syslog_prefix: mailbroom-matrix
tls_server_cert: $dir/tls/server.pem
tls_server_key: $dir/tls/server.key
CONF
    cat >"$dir/cyrus.conf" <<CONF
START {
  recover cmd="ctl_cyrusdb -r -C $dir/imapd.conf"
}
SERVICES {
  pop3 cmd="$cyrus_cache/usr/lib/cyrus/bin/pop3d -C $dir/imapd.conf" listen="127.0.0.1:$port" prefork=0
  pop3s cmd="$cyrus_cache/usr/lib/cyrus/bin/pop3d -s -C $dir/imapd.conf" listen="127.0.0.1:$tls_port" prefork=0
  lmtpunix cmd="lmtpd -C $dir/imapd.conf" listen="$dir/run/lmtp" prefork=0
}
EVENTS {
}
CONF
    echo -n "$cyrus_password" | saslpasswd2 -f "$dir/sasldb2" -p -c alice || return 1
    chown -R cyrus:mail "$dir/conf" "$dir/spool" "$dir/run" "$dir/tls" "$dir/sasldb2" || return 1
    "$cyrus_bin/master" -C "$dir/imapd.conf" -M "$dir/cyrus.conf" -p "$dir/run/master.pid" -D \
        >>"$dir/master.log" 2>&1 &
    echo $! >"$dir/master.started"
    if ! sandbox_wait_greeting "$port" "$(cat "$dir/master.started")"; then
        echo "Cyrus did not greet on 127.0.0.1:$port:" >&2
        tail -n 20 "$dir/master.log" >&2
        return 1
    fi
    sandbox_write_env "$dir" "$port" alice "$cyrus_password" yes "$tls_port"
}

# Empties the INBOX with ipurge (every message of at least 0 bytes), then delivers each file in
# turn through deliver and lmtpd; the first delivery creates the INBOX.
server_fill() {
    local dir=$1 file
    shift
    if [ -d "$dir/spool/a" ] || [ -n "$(ls -A "$dir/spool")" ]; then
        su -s /bin/sh cyrus -c "$cyrus_bin/ipurge -C '$dir/imapd.conf' -f -b 0 user/alice" \
            >/dev/null || return 1
    fi
    for file in "$@"; do
        su -s /bin/sh cyrus -c "$cyrus_bin/deliver -C '$dir/imapd.conf' alice" <"$file" ||
            return 1
    done
}

server_stop() {
    sandbox_stop_pidfile "$1/master.started"
}
