#!/usr/bin/env bash
# Builds mailbroom and runs every test twice: an ordinary build and one under AddressSanitizer and
# UndefinedBehaviorSanitizer. Warnings are errors in both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

echo "== format"
clang-format --dry-run --Werror $(git ls-files '*.cpp' '*.h' 2>/dev/null || find src tests fuzz -name '*.cpp' -o -name '*.h')

jobs=$(nproc)
# Most tests spend their time waiting (for a server, a filter, a time limit they check), so twice
# as many run at once as there are processors.
test_jobs=$((2 * jobs))
# ccache, where it is installed, makes a run after the first rebuild only what changed.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
passed=0
for variant in build build-sanitize; do
    flags=(-DMAILBROOM_WERROR=ON -DMAILBROOM_TESTS=ON "${launcher[@]}")
    if [ "$variant" = build-sanitize ]; then
        flags+=(-DMAILBROOM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
        # The plain build's test times, so that the longest tests start first here too.
        mkdir -p build-sanitize/Testing/Temporary
        cp -n build/Testing/Temporary/CTestCostData.txt build-sanitize/Testing/Temporary/ || true
    else
        # The tests are only run here: no debug information in them (the sanitizer build keeps
        # it, for its reports).
        flags+=(-DMAILBROOM_TEST_DEBUG_INFO=OFF)
    fi
    echo "== $variant"
    cmake -S . -B "$variant" "${flags[@]}" >/dev/null
    cmake --build "$variant" -j"$jobs"
    ctest --test-dir "$variant" --output-on-failure -j"$test_jobs" | tee "$variant/ctest.log"
    ran=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$variant/ctest.log")
    passed=$((passed + ${ran:-0}))
done

# Every fuzz target for a short, fixed number of executions: scripts/fuzz.sh runs them for longer.
echo "== fuzz"
scripts/fuzz.sh --runs=200000 cgi server stat date
scripts/fuzz.sh --runs=20000 head first_seen
scripts/fuzz.sh --runs=5000 session

# Every test passed if we got here (each step above stops the script on a failure).
echo "all: $((passed + 4)) passed, 0 failed"
