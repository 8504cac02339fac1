#!/usr/bin/env bash
# The manual page renders without a single groff warning, and it and the bash completion know
# every long option that --help lists. Usage: man_page_test.sh MANPAGE COMPLETION MAILBROOM
set -euo pipefail
page=$1 completion=$2 mailbroom=$3
status=0

warnings=$(groff -man -Tutf8 -ww "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
    echo "groff warns about $page:"
    echo "$warnings"
    status=1
fi

rendered=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null)
options=$("$mailbroom" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
[ -n "$options" ] || { echo "--help lists no long options"; exit 1; }
for option in $options; do
    grep -q -- "$option" <<<"$rendered" || { echo "the manual page lacks $option"; status=1; }
    grep -q -- "$option" "$completion" || { echo "the bash completion lacks $option"; status=1; }
done
exit $status
