#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each of them, starting from the seed corpus in
# fuzz/corpus/. New inputs go to build-fuzz/corpus/, never into the repository.
#   scripts/fuzz.sh                      every target for 60 seconds
#   scripts/fuzz.sh --seconds=3600       every target for an hour
#   scripts/fuzz.sh --runs=2000 stat     a fixed number of executions (what CI does)
#   scripts/fuzz.sh --build-only         build the targets and run none (CI builds them while
#                                        other tests run)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh fuzz

limit=(-max_total_time=60)
targets=()
build_only=false
for arg in "$@"; do
    case $arg in
    --build-only) build_only=true ;;
    --seconds=*) limit=(-max_total_time="${arg#--seconds=}") ;;
    --runs=*) limit=(-runs="${arg#--runs=}") ;;
    -*) echo "usage: $0 [--build-only|--seconds=S|--runs=N] [cgi|server|stat|session|head|date|first_seen]..." >&2; exit 1 ;;
    *) targets+=("$arg") ;;
    esac
done
[ ${#targets[@]} -gt 0 ] || targets=(cgi server stat session head date first_seen)

# ccache, where it is installed, makes a build after the first compile only what changed.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DMAILBROOM_FUZZ=ON -DMAILBROOM_TESTS=OFF \
    -DMAILBROOM_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null
$build_only && exit 0

for target in "${targets[@]}"; do
    work=build-fuzz/corpus/$target
    mkdir -p "$work"
    echo "== $target"
    # The session target starts filter processes; give each input time and keep inputs small.
    log=build-fuzz/$target.log
    if ! ./build-fuzz/fuzz/"${target}"_fuzz "${limit[@]}" -timeout=20 -max_len=16384 \
        -print_final_stats=1 "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
        tail -40 "$log" >&2
        echo "fuzz target $target failed: the crashing input is in the current folder" >&2
        exit 1
    fi
    grep -E '^(Done|stat::number_of_executed_units)' "$log"
done
