#!/usr/bin/env bash
# The start-up benchmark: installs its tools, then measures every CPython
# found. Writes bench/results.md and bench/growth.png.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/setup.sh valgrind hyperfine gnuplot-nox
exec python3 bench/bench.py "$@"
