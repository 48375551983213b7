#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: it
# asks apt only for what is missing, so a second run costs a dpkg query.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

mapfile -t wanted < <(
  { cat "$top/scripts/packages.txt"
    find "$top" -mindepth 2 -maxdepth 5 -name packages.txt -not -path "$top/scripts/*" \
      -not -path "$top/build*" -exec cat {} +
  } | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

# One query for all: a query per package took over 10 s on a busy machine.
# A package dpkg has never heard of is left out of its answer.
declare -A installed=()
while read -r name status; do
  [ "$status" != "install ok installed" ] || installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for pkg in "${wanted[@]}"; do
  [ -n "${installed[$pkg]:-}" ] || missing+=("$pkg")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#wanted[@]} packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
