#!/usr/bin/env bash
# The mail date parser against GMime 3's: correctness on a table of real-world dates, ns per date,
# the cost of g_mime_init and of starting a process linked with GMime, and what linking it adds.
# Needs libgmime-3.0-dev. Builds into build-bench/mail-date/; never part of the program.
#   bench/mail_date.sh [STARTS]     STARTS processes started per kind (default 200)
set -euo pipefail
cd "$(dirname "$0")/.."
starts=${1:-200}
out=build-bench/mail-date
mkdir -p "$out"
sources=(bench/mail_date_bench.cpp src/judge/mail_date.cpp src/base/numbers.cpp src/base/text.cpp)
g++ -std=c++20 -O2 -Isrc -Isrc/oauth2 -Isrc/run -Isrc/session -Isrc/state -Isrc/system "${sources[@]}" $(pkg-config --cflags --libs gmime-3.0) -o "$out/bench"
"$out/bench"

# A process that starts and exits: without GMime, linked with it, and calling g_mime_init too.
echo 'int main() { return 0; }' >"$out/plain.cpp"
g++ -O2 "$out/plain.cpp" -o "$out/plain"
timeStarts() {
    local start end
    start=$(date +%s%N)
    for ((i = 0; i < starts; i++)); do "$@"; done
    end=$(date +%s%N)
    echo "$(((end - start) / starts / 1000)) us per process ($*)"
}
timeStarts "$out/plain"
timeStarts "$out/bench" none
timeStarts "$out/bench" init

# Under the sanitizers the tests run with: what LeakSanitizer makes of glib's global state.
g++ -std=c++20 -O1 -g -fsanitize=address,undefined -Isrc -Isrc/oauth2 -Isrc/run -Isrc/session -Isrc/state -Isrc/system "${sources[@]}" \
    $(pkg-config --cflags --libs gmime-3.0) -o "$out/bench-sanitize"
if "$out/bench-sanitize" >"$out/sanitize.log" 2>&1; then
    echo "sanitizers: clean"
else
    echo "sanitizers: $(grep -cE '^(Direct|Indirect) leak' "$out/sanitize.log") leak reports," \
        "$(grep -E '^SUMMARY' "$out/sanitize.log" | head -1) (see $out/sanitize.log)"
fi

g++ -std=c++20 -O2 -Isrc -Isrc/oauth2 -Isrc/run -Isrc/session -Isrc/state -Isrc/system -c src/judge/mail_date.cpp -o "$out/mail_date.o"
echo "own parser: $(size -A "$out/mail_date.o" | awk '/^\.text/ {s += $2} END {print s}') bytes of code"
echo "GMime: these shared libraries besides the C and C++ runtimes:"
ldd "$out/bench" | awk '/=>/ {print $3}' | grep -Ev 'libc\.so|libm\.so|libstdc|libgcc_s|ld-linux' |
    while read -r lib; do printf '  %-50s %s\n' "$lib" "$(stat -L -c %s "$lib")"; done
