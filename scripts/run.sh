#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole onboarding of a new
# phone on the simulated radio: the controller daemon on the sample
# configuration (its scripted client session printed: handshake, interface
# status, connections, advertisers), the BLE setup daemon as its client, then
# a scripted virtual phone that connects, agrees the link key, reads the PIN
# from the system state file, authenticates with it and runs a Wi-Fi scan,
# printing each step, answer and event. Both daemons run in a private mount
# namespace with a /run of their own (the machine's /var/run is untouched),
# logging to stderr, and run on until Ctrl-C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=Release
exec python3 "$top/ble-setup/tools/onboard.py" --build "$top/build" --port 7390 --stay
