#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite: the release
# build first, then the same tests under AddressSanitizer and UBSan, then the
# multi-threaded components under ThreadSanitizer.
# QORV_SANITIZE_RUN=0 skips the sanitizer passes (e.g. for a quick local run).
# QORV_JOBS: compile jobs (all cores); QORV_TEST_JOBS: tests at once (as
# many: the next pass compiles beside them, and timed tests need their cores).
#
# Each pass's tests run while the next pass compiles: the tests leave most of
# the cores idle, the compiles fill them. A pass's test output is printed as
# a whole when its tests end; the exit status is the first failure's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${QORV_JOBS:-$(nproc)}
test_jobs=${QORV_TEST_JOBS:-$jobs}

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

# The CPU time of everything this script has waited for so far (user and
# system, of builds and tests alike, through ctest and ninja), in clock ticks.
cpu_ticks() {
  local stat
  read -r -a stat < "/proc/$$/stat"
  echo $(( stat[15] + stat[16] ))
}
ticks_per_s=$(getconf CLK_TCK)
run_start=$(date +%s) run_cpu=$(cpu_ticks)

# timed <label> <command...>: runs the command and prints its wall and CPU
# time (user and system of all its processes): what it costs on a shared or
# smaller machine, which its wall time alone does not tell.
timed() {
  local label=$1 times status=0 wall user sys TIMEFORMAT='%R %U %S'
  shift
  { times=$({ time "$@" 1>&5 2>&6; } 2>&1); } 5>&1 6>&2 || status=$?
  read -r wall user sys <<<"$(tail -n 1 <<<"$times")"
  echo "$label: ${wall%.*} s, $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%d", u + s }') CPU-s"
  return $status
}

# tests <label> <build-dir> [ctest arguments...]: one pass's tests, its output
# kept in the build tree and printed when they end.
failed=0
tests() {
  local label=$1 dir=$2
  shift 2
  mkdir -p "$dir/Testing"
  seed_costs "$dir"
  timed "$label" ctest --test-dir "$dir" --output-on-failure -j"$test_jobs" "$@" \
    >"$dir/Testing/test-output.txt" 2>&1
}
# finish <pid> <build-dir>: waits for a pass's tests started in the background.
failed_passes=()
finish() {
  local status=0
  wait "$1" || status=$?
  cat "$2/Testing/test-output.txt"
  [ "$status" = 0 ] || { failed=$status; failed_passes+=("$2"); }
}
# failures <build-dir>: the end of each failed test's output in that pass,
# again at the end of the run, where a log cut to its last lines keeps it.
failures() {
  local log="$1/Testing/Temporary/LastTest.log" list="$1/Testing/Temporary/LastTestsFailed.log" name
  [ -f "$list" ] || return 0
  while IFS= read -r name; do
    name=${name#*:}
    echo "---- failed in $1: $name (its last lines; the whole output is in $log)"
    awk -v name="$name" '
      $0 ~ "^[0-9]+/[0-9]+ Testing: " && $3 == name { on = 1 }
      on { print }
      on && index($0, "\"" name "\" end time:") == 1 { exit }' "$log" | tail -n 40
  done <"$list"
}
# build_beside <pid> <build-dir> <label> <build.sh arguments...>: a build while
# the tests of <pid> run, at a lower priority so that it takes only the cores
# they leave idle (their waits are timed); a failed build still waits for
# them and ends here.
build_beside() {
  local pid=$1 dir=$2 label=$3
  shift 3
  if ! timed "$label" nice -n 10 "$top/scripts/build.sh" "$@"; then
    finish "$pid" "$dir"
    exit 1
  fi
}

timed "release build" "$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=Release

if [ "${QORV_SANITIZE_RUN:-1}" = 0 ]; then
  tests "release tests" "$top/build" &
  finish $! "$top/build"
else
  tests "release tests" "$top/build" &
  release=$!
  build_beside "$release" "$top/build" "sanitizer build" "$top/build-asan" "${sanitizer_flags[@]}" \
    -DQORV_SANITIZE=address
  finish "$release" "$top/build"

  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    tests "sanitizer tests" "$top/build-asan" -LE no-sanitize &
  asan=$!
  # The components whose code runs on several threads (and what they are
  # built on): the foundation's queues, the simulated stack, the driver, the
  # device adapter, the controller model, the API server and vedirevo, the
  # storage, the bus client and its stand-in, the GUI
  # toolkit stand-in and the front-panel library's render thread, the process
  # library stand-in and the setup daemon's process manager, the display
  # daemon, the VPN clients' keepalive and script threads.
  # Of those, the compression library, the bus stand-in's message library, the
  # blobmsg/JSON bridge, the controller client library and the setup daemon's
  # advertising-data modules run on one thread only: they are built for the
  # others, and their own unit tests (which a race detector cannot fault) are
  # left out.
  build_beside "$asan" "$top/build-asan" "thread sanitizer build" "$top/build-tsan" "${sanitizer_flags[@]}" \
    -DQORV_SANITIZE=thread \
    -DQORV_COMPONENTS="common;kelvo;wrox4;bluetopia-sim;bluetopia;bt_drivers;bluetooth;storage;api;app;ubus-sim;busbridge;blobjson;lvgl-sim;telvane;tavric;setup-util;adv_data;tiny-process;blesetupd;glintd;vpn" \
    -DQORV_UNTESTED_COMPONENTS="kelvo;ubus-sim;blobjson;tavric;adv_data"
  finish "$asan" "$top/build-asan"

  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    tests "thread sanitizer tests" "$top/build-tsan" -LE no-sanitize &
  finish $! "$top/build-tsan"
fi

for dir in "${failed_passes[@]}"; do failures "$dir"; done
echo "whole test command: $(( $(date +%s) - run_start )) s, $(( ($(cpu_ticks) - run_cpu) / ticks_per_s )) CPU-s"
exit "$failed"
