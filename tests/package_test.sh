#!/usr/bin/env bash
# Builds the Debian package with CPack, unpacks it into a scratch root with dpkg -x (installing
# nothing on the machine) and runs the program found there. Checks that the package holds the
# manual page, the bash completion, the copyright (MIT, as LICENSE says) and the changelog (NEWS.md), the web form and
# the lighttpd example (naming the places the package installs to), the systemd units and the
# Kubernetes example, and that its dependencies name the package of every shared library the
# program needs.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1 source=$2 version=$3

scratch=$(mktemp -d /tmp/mailbroom-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    exit 1
fi
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "cpack made no single .deb"; exit 1; }
deb=${debs[0]}
dpkg -x "$deb" "$scratch/root"

status=0
fail() {
    echo "$*"
    status=1
}

installed=$scratch/root/usr/bin/mailbroom
[ -x "$installed" ] || { echo "the package has no usr/bin/mailbroom"; dpkg -c "$deb"; exit 1; }

out=$("$installed" --version) || fail "--version exited with $?"
[ "$out" = "mailbroom $version" ] || fail "--version printed '$out'"

set +e
err=$("$installed" -s host user 2>&1 >/dev/null)
code=$?
set -e
[ $code -eq 1 ] || fail "a usage error exited with $code"
[ "$(head -n1 <<<"$err")" = "usage: $installed [<flags>] server username password" ] ||
    fail "a usage error printed: $err"

for file in usr/share/man/man1/mailbroom.1.gz usr/share/bash-completion/completions/mailbroom \
    usr/share/doc/mailbroom/accounts.toml.example usr/share/doc/mailbroom/copyright \
    usr/share/doc/mailbroom/changelog.gz; do
    [ -f "$scratch/root/$file" ] || fail "the package lacks /$file"
done
# The copyright file in Debian's machine-readable format, granting the MIT licence with the
# text of the LICENSE file (each line indented by one blank, an empty line written as " .").
copyright=$scratch/root/usr/share/doc/mailbroom/copyright
[ "$(head -n1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "the copyright file does not start with the format's Format: line"
for field in 'Upstream-Name: mailbroom' 'Files: *' 'Copyright: 2026 the mailbroom developers' \
    'License: MIT'; do
    grep -qxF "$field" "$copyright" || fail "the copyright file lacks: $field"
done
licence=$(awk '/^License: MIT$/ { text = ""; next } { text = text $0 "\n" } END { printf "%s", text }' "$copyright")
[ "$licence" = "$(sed -n '/^Permission/,$p' "$source/LICENSE" | sed 's/^$/./; s/^/ /')" ] ||
    fail "the copyright file's licence text is not that of LICENSE"
grep -qxF 'MIT License' "$source/LICENSE" || fail "LICENSE is not the MIT licence"
zcat "$scratch/root/usr/share/doc/mailbroom/changelog.gz" 2>/dev/null | cmp -s - "$source/NEWS.md" ||
    fail "the package's changelog is not NEWS.md"
for file in usr/share/mailbroom/www/index.html usr/share/mailbroom/lighttpd.conf.example; do
    [ -f "$scratch/root/$file" ] || fail "the package lacks /$file"
done
# The example names the places where the package put the form and the program.
example="$scratch/root/usr/share/mailbroom/lighttpd.conf.example"
for setting in 'var.mailbroom_www = "/usr/share/mailbroom/www"' \
    'var.mailbroom_program = "/usr/bin/mailbroom"'; do
    grep -qxF "$setting" "$example" || fail "the example lacks: $setting"
done

# The systemd units, the service naming the program where the package puts it; nothing in the
# package enables them.
for file in usr/lib/systemd/system/mailbroom.service usr/lib/systemd/system/mailbroom.timer \
    usr/share/doc/mailbroom/examples/cronjob.yaml; do
    [ -f "$scratch/root/$file" ] || fail "the package lacks /$file"
done
grep -q '^ExecStart=/usr/bin/mailbroom ' "$scratch/root/usr/lib/systemd/system/mailbroom.service" ||
    fail "the installed service does not run /usr/bin/mailbroom"
dpkg-deb -e "$deb" "$scratch/control"
[ ! -e "$scratch/control/postinst" ] || fail "the package has a postinst: it must enable nothing"

depends=$(dpkg-deb -f "$deb" Depends)
for library in $(readelf -d "$installed" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    owner=$( (dpkg -S "*/$library" 2>/dev/null || true) | awk -v suffix="/$library" '
        substr($NF, length($NF) - length(suffix) + 1) == suffix { sub(/:.*/, "", $1); print $1; exit }')
    [ -n "$owner" ] || { fail "no Debian package owns $library"; continue; }
    [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
        fail "Depends ($depends) lacks $owner, which holds $library"
done
[[ $depends == *libssl3* ]] || fail "Depends ($depends) lacks libssl3"
exit $status
