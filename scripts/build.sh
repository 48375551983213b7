#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
shift || true
jobs=${QORV_JOBS:-$(nproc)}
cmake -S "$top" -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j"$jobs"
