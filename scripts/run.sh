#!/usr/bin/env bash
# Installs what is needed, builds, and runs the controller daemon on the sample
# configuration with the simulated radio, logging to stderr. Once it listens,
# a scripted client session (handshake, interface status, connections,
# advertisers) is printed; the daemon then runs on until Ctrl-C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=Release
"$top/build/ble-connectivity/src/app/vedirevo" "$top/ble-connectivity/etc/vedirevo.json" &
daemon=$!
trap 'kill -TERM "$daemon" 2>/dev/null || true' INT TERM
python3 "$top/ble-connectivity/tools/api_session.py" --port 7390 --client-id readme --wait 30 \
  ifAddrGet advsGet || echo "run.sh: the scripted session failed" >&2
wait "$daemon" || true
