#!/usr/bin/env bash
# Times many accounts in one run (bench/accounts.py): installs what it needs when missing, then
# hands every argument on. `--help` lists the options. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
exec /usr/bin/python3 bench/accounts.py "$@"
