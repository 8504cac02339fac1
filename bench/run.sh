#!/usr/bin/env bash
# Runs the benchmark: installs what it needs when missing (mpop, Dovecot, Python 3, the build
# tools), then hands every argument to bench.py. Try `bench/run.sh --quick` first; `--help` lists
# the options. Not part of the tests: it takes many minutes and keeps both cores busy.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
# Debian's interpreter, whatever else comes first on PATH: only its standard library is needed.
exec /usr/bin/python3 bench/bench.py "$@"
