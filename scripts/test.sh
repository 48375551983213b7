#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite: the release
# build first, then the same tests under AddressSanitizer and UBSan, then the
# multi-threaded components under ThreadSanitizer.
# QORV_SANITIZE_RUN=0 skips the sanitizer passes (e.g. for a quick local run).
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

  # The components whose code runs on several threads (and what they are
  # built on): the foundation's queues, the simulated stack, the driver, the
  # device adapter, the storage, the bus client and its stand-in, the GUI
  # toolkit stand-in and the front-panel library's render thread, the process
  # library stand-in and the setup daemon's process manager, the display
  # daemon, the VPN clients' keepalive and script threads.
  start=$(date +%s)
  "$top/scripts/build.sh" "$top/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORV_SANITIZE=thread \
    -DQORV_COMPONENTS="common;kelvo;wrox4;bluetopia-sim;bluetopia;bt_drivers;bluetooth;storage;ubus-sim;busbridge;blobjson;lvgl-sim;telvane;tavric;setup-util;tiny-process;blesetupd;glintd;vpn"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$top/build-tsan" --output-on-failure -j"$jobs" -LE no-sanitize
  echo "thread sanitizer build and tests: $(( $(date +%s) - start )) s"
fi
