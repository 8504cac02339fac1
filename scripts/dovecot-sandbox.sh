# A throwaway Dovecot POP3 server in a folder of its own, for the demo and the benchmark.
# Source this file, then:
#   sandbox_start DIR PORT   writes the configuration under DIR and starts Dovecot on 127.0.0.1:PORT
#   sandbox_config DIR PORT [TLS_DIR TLS_PORT]
#                            only writes the configuration and the empty mailbox (for callers that
#                            run `dovecot -c DIR/dovecot.conf -F` themselves, like the benchmark);
#                            with TLS_DIR (server.pem, server.key) and TLS_PORT, STLS on PORT and
#                            pop3s on TLS_PORT
#   sandbox_seed DIR N       adds N sample messages to the mailbox of alice (password: secret)
#   sandbox_count DIR        prints how many messages the mailbox holds
#   sandbox_stop DIR         stops Dovecot
# Dovecot will not serve mail as root, so the mailbox belongs to uid 1000 (it need not exist).

sandbox_free_port() {
    local port
    for port in $(seq "${1:-11110}" 65000); do
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return
        fi
    done
}

sandbox_config() {
    local dir=$1 port=$2 tls_dir=${3:-} tls_port=${4:-0} ssl=no pop3s_ssl=
    if [ -n "$tls_dir" ]; then
        ssl="yes
ssl_cert = <$tls_dir/server.pem
ssl_key = <$tls_dir/server.key"
        pop3s_ssl="
    ssl = yes"
    fi
    mkdir -p "$dir"/{run,state} "$dir"/home/alice/Maildir/{cur,new,tmp}
    chmod 755 "$dir"
    chmod -R 777 "$dir/home"
    echo 'alice:{PLAIN}secret' >"$dir/passwd"
    cat >"$dir/dovecot.conf" <<CONF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
protocols = pop3
listen = 127.0.0.1
ssl = $ssl
disable_plaintext_auth = no
auth_mechanisms = plain
auth_failure_delay = 0
mail_location = maildir:~/Maildir
passdb {
  driver = passwd-file
  args = scheme=PLAIN $dir/passwd
}
userdb {
  driver = static
  args = uid=1000 gid=1000 home=$dir/home/%u
}
service pop3-login {
  inet_listener pop3 {
    port = $port
  }
  inet_listener pop3s {
    port = $tls_port$pop3s_ssl
  }
}
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
CONF
}

sandbox_start() {
    local dir=$1 port=$2
    sandbox_config "$dir" "$port"
    dovecot -c "$dir/dovecot.conf" -F &
    echo $! >"$dir/dovecot.pid"
    local i
    for i in $(seq 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            return 0
        fi
        sleep 0.05
    done
    echo "Dovecot did not start; see $dir/dovecot.log" >&2
    return 1
}

sandbox_seed() {
    local dir=$1 count=$2 i subject
    # Names must never repeat: Dovecot remembers the names of messages it has expunged.
    local stamp
    stamp=$(date +%s%N)
    for i in $(seq "$count"); do
        case $((i % 3)) in
        0) subject="[SPAM] Cheap watches, offer $i" ;;
        1) subject="Delivery Status Notification (Failure) $i" ;;
        2) subject="Weekly report $i" ;;
        esac
        printf 'From: sender%d@example.org\nTo: alice@example.org\nSubject: %s\nDate: Tue, 15 Dec 2026 10:00:00 +0000\n\nHello,\nthis is sample message %d.\n' \
            "$i" "$subject" "$i" >"$dir/home/alice/Maildir/new/$stamp.$((1000000 + i)).sample"
    done
    chmod 666 "$dir"/home/alice/Maildir/new/*
}

sandbox_count() {
    find "$1/home/alice/Maildir/new" "$1/home/alice/Maildir/cur" -type f | wc -l
}

sandbox_stop() {
    local dir=$1
    if [ -f "$dir/dovecot.pid" ]; then
        kill "$(cat "$dir/dovecot.pid")" 2>/dev/null || true
        wait "$(cat "$dir/dovecot.pid")" 2>/dev/null || true
        rm -f "$dir/dovecot.pid"
    fi
}
