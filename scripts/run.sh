#!/usr/bin/env bash
# Installs what is needed, builds, and runs the controller daemon on the sample
# configuration in the foreground, logging to stderr, until Ctrl-C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=Release
exec "$top/build/ble-connectivity/src/app/vedirevo" "$top/ble-connectivity/etc/vedirevo.json"
