#!/bin/sh
# Runs a command inside a private network namespace where only loopback exists, so that nothing
# a test starts (the beacon's broadcasts included) can reach any other machine.
set -e
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
else
  exec unshare --map-root-user --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
