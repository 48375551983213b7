#!/usr/bin/env bash
# Installs what is needed, builds what the demonstration runs, and runs the
# whole onboarding of a new phone on the simulated radio: the controller
# daemon on the sample configuration (its scripted client session printed:
# handshake, interface status, connections, advertisers), the BLE setup
# daemon as its client, then a scripted virtual phone that connects, agrees
# the link key, reads the PIN from the system state file, authenticates with
# it and runs a Wi-Fi scan, printing each step, answer and event. Both daemons
# run in a private mount namespace with a /run of their own (the machine's
# /var/run is untouched); the terminal shows their INFO lines, each one's full
# log goes to a file whose path is printed. They run on until Ctrl-C.
#   scripts/run.sh [build-dir]     (default <top>/build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}

"$top/scripts/install-deps.sh"

# The Python modules come from Debian's packages, which only Debian's own
# interpreter sees (the python3 first on PATH may be another one).
python=/usr/bin/python3
if ! "$python" -c 'import msgpack, nacl.secret' 2>/dev/null; then
  echo "run.sh: $python lacks the modules msgpack and nacl: install python3-msgpack and python3-nacl" \
    "(apt-get install python3-msgpack python3-nacl, or scripts/install-deps.sh as root)" >&2
  exit 1
fi

# Only what the demonstration runs: the two daemons (the simulated stack is
# linked into vedirevo; the management script and credentials stand-ins are
# scripts). scripts/test.sh builds the rest later in the same tree.
jobs=${QORV_JOBS:-$(nproc)}
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null; then
  export CMAKE_GENERATOR=Ninja
fi
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$python" >/dev/null
cmake --build "$build" -j"$jobs" --target vedirevo blesetupd

exec "$python" "$top/ble-setup/tools/onboard.py" --build "$build" --port 7390 --stay
