# Courier's POP3 server (Debian's courier-pop) as a throwaway POP3 server, to the interface of
# scripts/servers.sh. courier-pop conflicts with dovecot-pop3d: its dependencies come through
# apt-get, the package itself is unpacked. couriertcpd runs in the foreground on free ports of
# 127.0.0.1 with the environment of the packaged /etc/courier/pop3d and pop3d-ssl: the plain port
# offers STLS, a second couriertcpd wraps each connection in couriertls for pop3s. Logins go through
# courier-authdaemon (its shipped authpam module, the package's /etc/pam.d/pop3) as the real user
# mbcourier, whose Maildir is under DIR.

# shellcheck source=sandbox-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/sandbox-lib.sh"

courier_user=mbcourier
courier_cache=$sandbox_cache/courier

server_install() {
    sandbox_apt_install courier-base courier-authdaemon courier-authlib-userdb openssl python3 || return 1
    # The sandbox starts authdaemond itself and stops it at the end: not the machine's service.
    sandbox_stop_new_service courier-authdaemon courier-authdaemon
    sandbox_unpack_deb courier-pop "$courier_cache" || return 1
    [ -f /etc/pam.d/pop3 ] || install -m 0644 "$courier_cache/etc/pam.d/pop3" /etc/pam.d/pop3
}

server_version() {
    echo "Courier $(sandbox_unpacked_version "$courier_cache" courier-pop)"
}

# courier_tcpd DIR PORT EXTRA...: the shell line that runs couriertcpd on PORT in the packaged
# environment; EXTRA go before courierpop3login (couriertls for pop3s).
courier_tcpd() {
    local dir=$1 port=$2 extra=
    shift 2
    [ $# -gt 0 ] && printf -v extra '%q ' "$@"
    cat <<SH
set -a
prefix=/usr; exec_prefix=/usr; sbindir=/usr/sbin; bindir=/usr/bin; libexecdir=/usr/lib/courier
. $courier_cache/etc/courier/pop3d
. $courier_cache/etc/courier/pop3d-ssl
TLS_CERTFILE=$dir/tls/pop3d.pem
TLS_CACHEFILE=$dir/tls/cache
TLS_TRUSTCERTS=$dir/tls/ca.pem
$( [ $# -gt 0 ] && echo 'POP3_TLS=1; POP3_STARTTLS=NO; POP3_TLS_REQUIRED=0')
exec /usr/sbin/couriertcpd -address=127.0.0.1 -maxprocs=40 -maxperip=8 -nodnslookup -noidentlookup \\
    $port $extra$courier_cache/usr/lib/courier/courier/courierpop3login \\
    $courier_cache/usr/lib/courier/courier/courierpop3d Maildir
SH
}

# courier_spawn DIR NAME SCRIPT: SCRIPT run by sh in a clean environment, in a process group of
# its own (DIR/NAME.pid), its output in DIR/NAME.log.
courier_spawn() {
    local dir=$1 name=$2
    printf '%s\n' "$3" >"$dir/$name.sh"
    sandbox_spawn "$dir/$name.log" "$dir/$name.pid" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /bin/sh "$dir/$name.sh"
}

server_start() {
    local dir=$1 port pop3s_port password=Test-pw1
    sandbox_lock courier || return 1
    chmod 0755 "$dir" || return 1
    mkdir -p "$dir/home/Maildir"/{cur,new,tmp} "$dir/tls" || return 1
    sandbox_add_user "$courier_user" "$password" "$dir/home" || return 1
    chown -R "$courier_user:mail" "$dir/home" || return 1
    # The PEM holds the key, then the certificate; couriertls reads it as user courier.
    sandbox_make_ca "$dir/tls" || return 1
    cp "$dir/tls/server-combined.pem" "$dir/tls/pop3d.pem" || return 1
    install -o courier -g courier -m 0600 /dev/null "$dir/tls/cache" || return 1
    chown courier "$dir/tls/pop3d.pem" && chmod 0600 "$dir/tls/pop3d.pem" && chmod 0755 "$dir/tls" || return 1
    # authdaemond serves the whole machine from /run/courier/authdaemon: one Courier at a time. A
    # socket left by one that was stopped refuses connections: wait until it accepts one.
    local authdaemon=/run/courier/authdaemon
    if ! { [ -f $authdaemon/pid ] && kill -0 "$(cat $authdaemon/pid)" 2>/dev/null; }; then
        mkdir -p $authdaemon && chown courier:courier $authdaemon && rm -f $authdaemon/socket
        (
            [ -n "${sandbox_lock_fd:-}" ] && exec {sandbox_lock_fd}>&-
            exec /usr/sbin/authdaemond start
        ) </dev/null >"$dir/authdaemond.log" 2>&1 || {
            echo "authdaemond did not start; see $dir/authdaemond.log" >&2
            return 1
        }
        touch "$dir/authdaemond.started"
    fi
    local i
    for ((i = 0; i < sandbox_wait_tries; i++)); do
        python3 -c 'import socket, sys
socket.socket(socket.AF_UNIX).connect(sys.argv[1])' $authdaemon/socket 2>/dev/null && break
        sleep 0.05
    done
    if ((i == sandbox_wait_tries)); then
        echo "authdaemond does not answer on $authdaemon/socket; see $dir/authdaemond.log" >&2
        return 1
    fi
    port=$(sandbox_free_port) && pop3s_port=$(sandbox_free_port) || return 1
    while [ "$pop3s_port" = "$port" ]; do pop3s_port=$(sandbox_free_port); done
    courier_spawn "$dir" pop3 "$(courier_tcpd "$dir" "$port")"
    courier_spawn "$dir" pop3s "$(courier_tcpd "$dir" "$pop3s_port" /usr/bin/couriertls -server -tcpd -user=courier)"
    if ! sandbox_wait_greeting "$port" "$(cat "$dir/pop3.pid")"; then
        echo "Courier did not greet on 127.0.0.1:$port; see $dir/pop3.log" >&2
        return 1
    fi
    sandbox_wait_greeting_tls "$pop3s_port" "$dir/tls/ca.pem" Courier || {
        echo "see $dir/pop3s.log" >&2
        return 1
    }
    sandbox_write_env "$dir" "$port" "$courier_user" "$password" no "$pop3s_port"
}

server_fill() {
    local dir=$1 maildir=$1/home/Maildir file i=0 stamp
    shift
    rm -f "$maildir"/cur/* "$maildir"/new/* "$maildir"/tmp/* "$maildir"/courierpop3dsizelist
    # courierpop3d numbers the messages in the order of their names' time stamps, then names: one
    # stamp and a counter of fixed width keep the order given.
    stamp=$(date +%s)
    for file in "$@"; do
        i=$((i + 1))
        cp "$file" "$maildir/new/$stamp.M$((1000000 + i))P$$.mailbroom" || return 1
    done
    chown -R "$courier_user:mail" "$maildir"
}

server_stop() {
    local dir=$1
    sandbox_stop_group "$dir/pop3.pid"
    sandbox_stop_group "$dir/pop3s.pid"
    if [ -f "$dir/authdaemond.started" ]; then
        /usr/sbin/authdaemond stop >/dev/null 2>&1
        rm -f "$dir/authdaemond.started"
    fi
    # Only a run that holds the lock added the user; another run's user is left alone.
    if sandbox_owns courier; then
        sandbox_remove_user "$courier_user"
        sandbox_unlock
    fi
    return 0
}
