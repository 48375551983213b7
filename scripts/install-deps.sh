#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: it
# asks apt only for what is missing, so a second run costs a dpkg query.
#
# A fresh machine often runs its package manager at first boot: while another
# process holds apt's or dpkg's locks this waits, up to QORV_APT_LOCK_WAIT
# seconds (600) in all, saying so in one line, and fails if they stay held.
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

lock_wait=${QORV_APT_LOCK_WAIT:-600}
if ! [[ $lock_wait =~ ^[0-9]+$ ]]; then
  echo "install-deps: QORV_APT_LOCK_WAIT=\"$lock_wait\" is not a number of seconds" >&2
  exit 2
fi
deadline=$((SECONDS + lock_wait))
# The locks apt-get update and install take: dpkg's (install, where apt's own
# DPkg::Lock::Timeout waits too), the package lists' and the download
# cache's (update and install, where apt does not wait at all).
apt_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock
  /var/cache/apt/archives/lock)

# Prints "<pid> <lock>" of a lock another process holds, or nothing. apt and
# dpkg lock with fcntl, so /proc/locks lists the holder with the file's
# major:minor:inode (the device numbers in hex); a line of a waiter ("->")
# names no holder.
lock_holder() {
  local path dev ino id fields
  for path in "${apt_locks[@]}"; do
    [ -e "$path" ] || continue
    read -r dev ino < <(stat -L -c '%d %i' "$path") || continue
    # glibc's encoding of st_dev.
    id=$(printf '%02x:%02x:%s' $(( ((dev >> 8) & 0xfff) | ((dev >> 32) & ~0xfff) )) \
      $(( (dev & 0xff) | ((dev >> 12) & ~0xff) )) "$ino")
    while read -r -a fields; do
      if [ "${fields[1]:-}" != "->" ] && [ "${fields[5]:-}" = "$id" ]; then
        echo "${fields[4]} $path"
        return 0
      fi
    done < /proc/locks
  done
  return 0
}

describe() {  # <pid>: "pid 123 (apt-get)", or "another process" for a lock without one
  local comm
  if [ "$1" -gt 0 ] 2>/dev/null && comm=$(cat "/proc/$1/comm" 2>/dev/null); then
    echo "pid $1 ($comm)"
  elif [ "$1" -gt 0 ] 2>/dev/null; then
    echo "pid $1"
  else
    echo "another process"
  fi
}

announced=false
# Returns once no other process holds a lock; exits when the wait runs out.
wait_for_package_manager() {
  local holder pid path
  while holder=$(lock_holder) && [ -n "$holder" ]; do
    read -r pid path <<< "$holder"
    if ! $announced; then
      echo "install-deps: another package manager is running ($(describe "$pid") holds $path);" \
        "waiting up to $((deadline > SECONDS ? deadline - SECONDS : 0)) s for it to finish"
      announced=true
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "install-deps: $path is still held by $(describe "$pid") after ${lock_wait} s;" \
        "run this again once that package manager has finished" >&2
      exit 1
    fi
    sleep 1
  done
}

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
wait_for_package_manager
# Another package manager may take the lists' lock between the look and the
# update: then the update fails at once, and is tried again after the wait.
until apt-get update -qq; do
  status=$?
  holder=$(lock_holder)
  [ -n "$holder" ] || exit "$status"
  wait_for_package_manager
done
wait_for_package_manager
remaining=$((deadline - SECONDS))
apt-get -o DPkg::Lock::Timeout=$((remaining > 0 ? remaining : 0)) install -y -qq --no-install-recommends \
  "${missing[@]}"
