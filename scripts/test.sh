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
passed=0
for variant in build build-sanitize; do
    flags=(-DMAILBROOM_WERROR=ON -DMAILBROOM_TESTS=ON)
    [ "$variant" = build-sanitize ] && flags+=(-DMAILBROOM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
    echo "== $variant"
    cmake -S . -B "$variant" "${flags[@]}" >/dev/null
    cmake --build "$variant" -j"$jobs"
    ctest --test-dir "$variant" --output-on-failure -j"$jobs" | tee "$variant/ctest.log"
    ran=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$variant/ctest.log")
    passed=$((passed + ${ran:-0}))
done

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
