# Helpers shared by the sandboxes in this folder (sourced by each NAME.sh). Nothing here starts
# anything on its own.

# The apt-get of every sandbox: waits for another engineer's lock instead of failing, asks
# nothing, and installs only what is named.
sandbox_apt_get() {
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q \
        --no-install-recommends "$@"
}

# Installs, with apt-get, those of the named packages that are missing. Quiet on success. Leaves
# what it installed in sandbox_installed (blank-separated).
sandbox_installed=
sandbox_apt_install() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if ! sandbox_apt_get install "${missing[@]}" >/tmp/mailbroom-apt.$$ 2>&1; then
        # The index may be older than the archive: refresh it once and try again.
        sandbox_apt_get update >/dev/null 2>&1 || true
        if ! sandbox_apt_get install "${missing[@]}" >/tmp/mailbroom-apt.$$ 2>&1; then
            echo "apt-get install ${missing[*]} failed:" >&2
            tail -n 20 /tmp/mailbroom-apt.$$ >&2
            rm -f /tmp/mailbroom-apt.$$
            return 1
        fi
    fi
    rm -f /tmp/mailbroom-apt.$$
    sandbox_installed="$sandbox_installed ${missing[*]} "
}

# Stops the system service NAME that Debian's postinst of PACKAGE may have started (where
# policy-rc.d lets it), when this run installed PACKAGE: a service that was there before is the
# machine's own business.
sandbox_stop_new_service() {
    local package=$1 name=$2
    [[ $sandbox_installed == *" $package "* ]] || return 0
    if command -v service >/dev/null && [ -e "/etc/init.d/$name" ]; then
        service "$name" stop >/dev/null 2>&1 || true
    fi
    return 0
}

# Unpacks PACKAGE's .deb (fetched with apt-get download) into CACHE, for a package that cannot be
# installed beside Dovecot (they conflict as pop3-server). Reuses CACHE when it is there.
sandbox_unpack_deb() {
    local package=$1 cache=$2 work
    [ -f "$cache/.unpacked" ] && return 0
    work=$(mktemp -d) || return 1
    if ! (cd "$work" && sandbox_apt_get download "$package" >apt.log 2>&1); then
        sandbox_apt_get update >/dev/null 2>&1 || true
        if ! (cd "$work" && sandbox_apt_get download "$package" >apt.log 2>&1); then
            echo "apt-get download $package failed:" >&2
            tail -n 20 "$work/apt.log" >&2
            rm -rf "$work"
            return 1
        fi
    fi
    mkdir -p "$cache" && dpkg-deb -x "$work"/"${package}"_*.deb "$cache" &&
        cp "$work"/"${package}"_*.deb "$cache/" && touch "$cache/.unpacked"
    local status=$?
    rm -rf "$work"
    return $status
}

# Prints a TCP port on 127.0.0.1 that nothing listens on (the kernel's pick for port 0).
sandbox_free_port() {
    python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# Waits until the server on 127.0.0.1:PORT greets with "+OK", polling; gives up after about 30 s
# or as soon as PID (when given) has ended. Returns non-zero when no greeting came.
sandbox_wait_greeting() {
    local port=$1 pid=${2:-} i line
    for i in $(seq 600); do
        if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
            return 1
        fi
        if { exec 9<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
            line=
            read -r -t 10 line <&9 || true
            exec 9<&- 9>&-
            [[ $line == +OK* ]] && return 0
        fi
        sleep 0.05
    done
    return 1
}

# Makes a throwaway CA (DIR/ca.pem) and a certificate it signs for localhost and 127.0.0.1
# (DIR/server.pem, its key DIR/server.key; DIR/server-combined.pem holds key then certificate).
sandbox_make_ca() {
    local dir=$1
    mkdir -p "$dir"
    (
        cd "$dir" || exit 1
        openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
            -subj "/CN=mailbroom matrix CA" >/dev/null 2>&1 &&
            openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
                -subj "/CN=localhost" >/dev/null 2>&1 &&
            printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >ext.cnf &&
            openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
                -out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1 &&
            cat server.key server.pem >server-combined.pem
    ) || {
        echo "openssl could not make the throwaway CA in $dir" >&2
        return 1
    }
}

# Stops the process whose id is in FILE (TERM, then waits for it; KILL after about 10 s), and
# removes FILE. Safe when FILE is missing or the process is gone.
sandbox_stop_pidfile() {
    local file=$1 pid i
    [ -f "$file" ] || return 0
    pid=$(cat "$file")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        for i in $(seq 200); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null || true
    fi
    rm -f "$file"
}

# Writes DIR/server.env, what the runner reads of a started server:
#   sandbox_write_env DIR PORT USER PASSWORD SASL_PLAIN [TLS_PORT]
# SASL_PLAIN is yes or no. With TLS_PORT the server offers STLS on PORT and pop3s on TLS_PORT,
# with a certificate of the CA in DIR/tls/ca.pem (sandbox_make_ca DIR/tls); without, neither.
sandbox_write_env() {
    local dir=$1 port=$2 user=$3 password=$4 sasl=$5 tls_port=${6:-} stls=no ca=
    if [ -n "$tls_port" ]; then
        stls=yes
        ca=$dir/tls/ca.pem
    fi
    cat >"$dir/server.env" <<ENV
SERVER_PORT=$port
SERVER_USER=$user
SERVER_PASSWORD=$password
SERVER_STLS=$stls
SERVER_POP3S_PORT=$tls_port
SERVER_CA=$ca
SERVER_SASL_PLAIN=$sasl
ENV
}
