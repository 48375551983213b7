#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite: the release
# build first, then the same tests under AddressSanitizer and UBSan.
# QORV_SANITIZE_RUN=0 skips the sanitizer pass (e.g. for a quick local run).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${QORV_JOBS:-$(nproc)}

"$top/scripts/install-deps.sh"

start=$(date +%s)
"$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=Release
ctest --test-dir "$top/build" --output-on-failure -j"$jobs"
echo "release build and tests: $(( $(date +%s) - start )) s"

if [ "${QORV_SANITIZE_RUN:-1}" != 0 ]; then
  start=$(date +%s)
  "$top/scripts/build.sh" "$top/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORV_SANITIZE=address
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$top/build-asan" --output-on-failure -j"$jobs" -LE no-sanitize
  echo "sanitizer build and tests: $(( $(date +%s) - start )) s"
fi
