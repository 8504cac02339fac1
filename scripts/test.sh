#!/usr/bin/env bash
# Builds mailbroom and runs every test twice: an ordinary build and one under AddressSanitizer and
# UndefinedBehaviorSanitizer. Warnings are errors in both. Then the server matrix
# (scripts/servers.sh, against build/mailbroom) and a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

echo "== format"
clang-format --dry-run --Werror $(git ls-files '*.cpp' '*.h' 2>/dev/null || find src tests fuzz -name '*.cpp' -o -name '*.h')

jobs=$(nproc)
# Most tests spend their time waiting (for a server, a filter, a time limit they check), so twice
# as many run at once as there are processors, and the next build runs beside them at the lowest
# priority (nice 19), on the processor time they leave idle: it slows no test that wants the CPU.
test_jobs=$((2 * jobs))
# ccache, where it is installed, makes a run after the first rebuild only what changed.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

configure() {
    local variant=$1 flags=(-DMAILBROOM_WERROR=ON -DMAILBROOM_TESTS=ON "${launcher[@]}")
    if [ "$variant" = build-sanitize ]; then
        flags+=(-DMAILBROOM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
    else
        # The tests are only run here: no debug information in them (the sanitizer build keeps
        # it, for its reports).
        flags+=(-DMAILBROOM_TEST_DEBUG_INFO=OFF)
    fi
    cmake -S . -B "$variant" "${flags[@]}" >/dev/null
}

# Starts a build in the background at the lowest priority; its output waits in the file $1.
started=()
build_beside() {
    local log=$1
    shift
    nice -n 19 "$@" >"$log" 2>&1 &
    started=("$!" "$log")
}

# Waits for the build build_beside started and shows its output; a failed build ends the run.
await_build() {
    local pid=${started[0]} log=${started[1]} status=0
    wait "$pid" || status=$?
    cat "$log"
    [ $status -eq 0 ] || { echo "the build in $log failed" >&2; exit 1; }
}

passed=0
run_tests() {
    local variant=$1 ran
    ctest --test-dir "$variant" --output-on-failure -j"$test_jobs" | tee "$variant/ctest.log"
    ran=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$variant/ctest.log")
    passed=$((passed + ${ran:-0}))
}

echo "== build"
configure build
cmake --build build -j"$jobs"
configure build-sanitize
build_beside build-sanitize/build.log cmake --build build-sanitize -j"$jobs"
run_tests build

echo "== build-sanitize"
await_build
mkdir -p build-fuzz
build_beside build-fuzz/build.log scripts/fuzz.sh --build-only
# The plain build's test times, so that the longest tests start first here too.
mkdir -p build-sanitize/Testing/Temporary
cp -n build/Testing/Temporary/CTestCostData.txt build-sanitize/Testing/Temporary/ || true
run_tests build-sanitize
await_build

# The program against every POP3 server Debian ships, each in a throwaway sandbox: installs the
# servers that are missing (scripts/servers/NAME.sh), and fails on any behaviour that fails.
echo "== servers"
scripts/servers.sh
servers=6

# Every fuzz target for a short, fixed number of executions: scripts/fuzz.sh runs them for longer.
echo "== fuzz"
scripts/fuzz.sh --runs=200000 cgi server stat date
scripts/fuzz.sh --runs=20000 head first_seen
scripts/fuzz.sh --runs=5000 session

# Every test passed if we got here (each step above stops the script on a failure).
echo "all: $((passed + servers + 4)) passed, 0 failed"
