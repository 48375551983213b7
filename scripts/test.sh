#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite: the release
# build first, then the same tests under AddressSanitizer and UBSan, then the
# multi-threaded components under ThreadSanitizer.
# QORV_SANITIZE_RUN=0 skips the sanitizer passes (e.g. for a quick local run).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${QORV_JOBS:-$(nproc)}

"$top/scripts/install-deps.sh"

# Ninja starts a target's compiles before the libraries it links are built,
# which keeps both cores busy; the environment variable only applies to a
# build tree configured for the first time.
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null; then
  export CMAKE_GENERATOR=Ninja
fi

# The slowest tests first, so that none of them starts last: ctest orders by
# the cost data of earlier runs, which a fresh build tree has not got yet;
# seed it from the figures kept in .ci/ (tests not named there run after
# these, and ctest keeps the data up to date from then on).
# The file holds "<test> <runs> <seconds>" lines of the tests over a second
# in a release run; the sanitizer passes keep roughly the same order.
seed_costs() {
  local data="$1/Testing/Temporary/CTestCostData.txt"
  if [ ! -e "$data" ] && [ -f "$top/.ci/ctest-costs.txt" ]; then
    mkdir -p "$(dirname "$data")"
    cp "$top/.ci/ctest-costs.txt" "$data"
  fi
}
# Sanitizer reports need the file and line of each frame, not variables:
# line tables alone compile much faster than full debug information. -O1 is
# the sanitizers' own recommended level: every access is still instrumented,
# and the instrumented code takes about a quarter less to compile than at -O2.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

# The CPU time of the builds and tests so far (user and system, of every
# process this script has waited for, directly or through ctest and ninja), in
# clock ticks: what a pass costs on a shared or smaller machine, which its
# wall time does not tell.
cpu_ticks() {
  local stat
  read -r -a stat < "/proc/$$/stat"
  echo $(( stat[15] + stat[16] ))
}
ticks_per_s=$(getconf CLK_TCK)
# report <what> <start seconds> <ticks at start> <ticks after the build>
report() {
  local now; now=$(cpu_ticks)
  echo "$1: $(( $(date +%s) - $2 )) s, $(( (now - $3) / ticks_per_s )) CPU-s" \
    "(build $(( ($4 - $3) / ticks_per_s )), tests $(( (now - $4) / ticks_per_s )))"
}

start=$(date +%s) cpu=$(cpu_ticks)
"$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=Release
built=$(cpu_ticks)
seed_costs "$top/build"
ctest --test-dir "$top/build" --output-on-failure -j"$jobs"
report "release build and tests" "$start" "$cpu" "$built"

if [ "${QORV_SANITIZE_RUN:-1}" != 0 ]; then
  start=$(date +%s) cpu=$(cpu_ticks)
  "$top/scripts/build.sh" "$top/build-asan" "${sanitizer_flags[@]}" -DQORV_SANITIZE=address
  built=$(cpu_ticks)
  seed_costs "$top/build-asan"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$top/build-asan" --output-on-failure -j"$jobs" -LE no-sanitize
  report "sanitizer build and tests" "$start" "$cpu" "$built"

  # The components whose code runs on several threads (and what they are
  # built on): the foundation's queues, the simulated stack, the driver, the
  # device adapter, the controller model, the API server and vedirevo, the
  # storage, the bus client and its stand-in, the GUI
  # toolkit stand-in and the front-panel library's render thread, the process
  # library stand-in and the setup daemon's process manager, the display
  # daemon, the VPN clients' keepalive and script threads.
  # Of those, the compression library, the bus stand-in's message library, the
  # blobmsg/JSON bridge, the controller client library and the setup daemon's
  # advertising-data modules run on one thread only: they are built for the others, and their own unit tests (which a
  # race detector cannot fault) are left out.
  start=$(date +%s) cpu=$(cpu_ticks)
  "$top/scripts/build.sh" "$top/build-tsan" "${sanitizer_flags[@]}" -DQORV_SANITIZE=thread \
    -DQORV_COMPONENTS="common;kelvo;wrox4;bluetopia-sim;bluetopia;bt_drivers;bluetooth;storage;api;app;ubus-sim;busbridge;blobjson;lvgl-sim;telvane;tavric;setup-util;adv_data;tiny-process;blesetupd;glintd;vpn" \
    -DQORV_UNTESTED_COMPONENTS="kelvo;ubus-sim;blobjson;tavric;adv_data"
  built=$(cpu_ticks)
  seed_costs "$top/build-tsan"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$top/build-tsan" --output-on-failure -j"$jobs" -LE no-sanitize
  report "thread sanitizer build and tests" "$start" "$cpu" "$built"
fi
