#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
shift || true
jobs=${QORV_JOBS:-$(nproc)}
# Build steps that run Python (generated sources) use Debian's interpreter,
# like the tests: the python3 first on PATH may be another one.
cmake -S "$top" -B "$dir" -DPython3_EXECUTABLE=/usr/bin/python3 "$@" >/dev/null
cmake --build "$dir" -j"$jobs"
