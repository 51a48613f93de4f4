#!/usr/bin/env bash
# Builds the launcher, packages the example application with the packager and
# runs the result.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
python=${PYTHON:-$(bash scripts/pythons.sh | sed -n 1p)}
cmake -S . -B build/demo -DPython3_EXECUTABLE="$python" -DBUILD_TESTING=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" --target launcher_packaged >/dev/null
echo "\$ $python tools/package.py --launcher build/demo/packaging/launcher examples/wordfreq/wordfreq.py --output build/demo/dist/wordfreq"
"$python" tools/package.py --launcher build/demo/packaging/launcher examples/wordfreq/wordfreq.py \
  --output build/demo/dist/wordfreq
echo
echo "\$ ls build/demo/dist/wordfreq"
ls build/demo/dist/wordfreq
echo "\$ build/demo/dist/wordfreq/wordfreq -n 5 -i examples/wordfreq/sample.txt"
build/demo/dist/wordfreq/wordfreq -n 5 -i examples/wordfreq/sample.txt
