#!/bin/sh
# Runs a command in a private network namespace with loopback up, so fixed
# ports (the shield's 17890, a local VPN's 7890) meet nothing else on the
# machine and nothing leaves it.
set -e
if [ "$(id -u)" = 0 ]; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec unshare --user --map-root-user --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
