# Pieces the Courier, popa3d and solid-pop3d sandboxes share (sourced by scripts/servers/NAME.sh).
# Every function prints nothing on success and says what failed on standard error.

# The packages' Conflicts: pop3-server keeps them off a machine with dovecot-pop3d; their files are
# unpacked here instead, one folder per server, and reused when present.
sandbox_cache=${MAILBROOM_SERVER_CACHE:-/var/cache/mailbroom-servers}

# How long a server gets to say its greeting after it was started (tries of 0.05 s). A busy machine
# is slow: the wait ends at the greeting, so only a server that never greets waits this long.
sandbox_greeting_tries=400

sandbox_apt() {
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -q -y --no-install-recommends "$@"
}

# sandbox_apt_install PACKAGE...: installs those that are missing.
sandbox_apt_install() {
    local package missing=()
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local log
    log=$(mktemp)
    if ! sandbox_apt install "${missing[@]}" >"$log" 2>&1; then
        # The package lists may be missing or old: fetch them once and try again.
        if ! { sandbox_apt update && sandbox_apt install "${missing[@]}"; } >"$log" 2>&1; then
            echo "apt-get install ${missing[*]} failed:" >&2
            tail -n 20 "$log" >&2
            rm -f "$log"
            return 1
        fi
    fi
    rm -f "$log"
}

# sandbox_unpack NAME PACKAGE: unpacks PACKAGE's .deb into $sandbox_cache/NAME/root (once).
sandbox_unpack() {
    local name=$1 package=$2 cache=$sandbox_cache/$1
    [ -f "$cache/$package.unpacked" ] && return 0
    mkdir -p "$cache/root" || return 1
    local log
    log=$(mktemp)
    if ! (cd "$cache" && rm -f "${package}"_*.deb && { apt-get -o DPkg::Lock::Timeout=600 -q download "$package" ||
        { apt-get -o DPkg::Lock::Timeout=600 -q update && apt-get -o DPkg::Lock::Timeout=600 -q download "$package"; }; }) >"$log" 2>&1; then
        echo "apt-get download $package failed:" >&2
        tail -n 20 "$log" >&2
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
    if ! dpkg-deb -x "$cache/${package}"_*.deb "$cache/root"; then
        echo "dpkg-deb -x of $package failed" >&2
        return 1
    fi
    dpkg-deb -f "$cache/${package}"_*.deb Version >"$cache/$package.unpacked"
}

# sandbox_unpacked_version NAME PACKAGE: the Debian version of the unpacked package.
sandbox_unpacked_version() {
    cat "$sandbox_cache/$1/$2.unpacked"
}

# sandbox_free_port: a port of 127.0.0.1 that nothing listens on (the kernel's choice for port 0).
sandbox_free_port() {
    python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# sandbox_wait_greeting PORT NAME: returns once a connection to PORT is greeted with +OK.
sandbox_wait_greeting() {
    local port=$1 name=$2 i line
    for ((i = 0; i < sandbox_greeting_tries; i++)); do
        if { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
            line=
            read -r -t 10 line <&3 || true
            exec 3>&-
            [[ $line == +OK* ]] && return 0
        fi
        sleep 0.05
    done
    echo "$name did not greet on 127.0.0.1:$port" >&2
    return 1
}

# sandbox_make_ca DIR: a throwaway CA (DIR/ca.pem) and a certificate for localhost and 127.0.0.1
# that it signs (DIR/server.pem, DIR/server.key).
sandbox_make_ca() {
    local dir=$1
    {
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=mailbroom throwaway CA" \
            -keyout "$dir/ca.key" -out "$dir/ca.pem" &&
            openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
                -keyout "$dir/server.key" -out "$dir/server.csr" &&
            printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$dir/server.ext" &&
            openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
                -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem"
    } >"$dir/openssl.log" 2>&1 || {
        echo "making the throwaway certificate failed; see $dir/openssl.log" >&2
        return 1
    }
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
# inetd runs it, by socat in a process group of its own (DIR/socat.pid).
sandbox_start_inetd() {
    local dir=$1 port=$2
    shift 2
    local command
    printf -v command '%q ' "$@"
    # socat's EXEC splits at spaces and takes ',' '!' ':' as its own: the command goes through a
    # script file.
    printf '#!/bin/sh\nexec %s\n' "$command" >"$dir/inetd-command"
    chmod 700 "$dir/inetd-command"
    setsid socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" "EXEC:$dir/inetd-command,nofork" \
        </dev/null >"$dir/socat.log" 2>&1 &
    echo $! >"$dir/socat.pid"
}

# sandbox_stop_inetd DIR: socat and the servers it started gone (its process group).
sandbox_stop_inetd() {
    local dir=$1 pid
    [ -f "$dir/socat.pid" ] || return 0
    pid=$(cat "$dir/socat.pid")
    kill -TERM -- "-$pid" 2>/dev/null
    local i
    for ((i = 0; i < 100; i++)); do
        kill -0 -- "-$pid" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL -- "-$pid" 2>/dev/null
    rm -f "$dir/socat.pid"
    return 0
}

# sandbox_wait_greeting_tls PORT CA NAME: returns once a TLS connection to PORT, its certificate
# checked against CA, is greeted with +OK.
sandbox_wait_greeting_tls() {
    local port=$1 ca=$2 name=$3 i
    for ((i = 0; i < sandbox_greeting_tries; i++)); do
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
