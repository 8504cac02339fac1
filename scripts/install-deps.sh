#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building, the demo, fuzzing, the tests or the
# benchmark need, and only those that are missing.
# Usage: scripts/install-deps.sh build|demo|fuzz|test|bench
set -euo pipefail

build=(g++ cmake make pkg-config libssl-dev libpcre2-dev libtomlplusplus-dev nlohmann-json3-dev libcurl4-openssl-dev)
demo=("${build[@]}" dovecot-pop3d)
fuzz=(clang-14 libclang-rt-14-dev cmake make pkg-config libssl-dev libpcre2-dev libtomlplusplus-dev nlohmann-json3-dev libcurl4-openssl-dev)
# Chromium (the browser test) renders the form with fonts it only recommends: name one. iproute2
# gives an IPv6 address to the loopback of a private network (the IPv6 tests). PyYAML reads the
# Kubernetes example for its test; Python 3 runs the server matrix (scripts/servers.sh), whose
# sandboxes install the servers themselves.
test=("${demo[@]}" python3 libgtest-dev lighttpd openssl chromium fonts-liberation clang-14 libclang-rt-14-dev groff-base clang-format iproute2 python3-yaml)
# The benchmark (bench/run.sh): the peer it is measured against, the interpreter of its driver,
# GNU time (--memory) and valgrind (--heap).
bench=("${demo[@]}" mpop python3 time valgrind)

case "${1:-test}" in
build) wanted=("${build[@]}") ;;
demo) wanted=("${demo[@]}") ;;
fuzz) wanted=("${fuzz[@]}") ;;
test) wanted=("${test[@]}") ;;
bench) wanted=("${bench[@]}") ;;
*) echo "usage: $0 build|demo|fuzz|test|bench" >&2; exit 1 ;;
esac

missing=()
for package in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them as root: apt-get install -y ${missing[*]}" >&2
    exit 1
fi
echo "Installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
# Debian starts services it installs; the tests run their own, so stop the system's copies.
for service in dovecot lighttpd; do
    if [[ " ${missing[*]} " == *" $service"* ]] && command -v service >/dev/null; then
        service "$service" stop >/dev/null 2>&1 || true
    fi
done
