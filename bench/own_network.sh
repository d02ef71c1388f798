# Sourced near the top of every bench that starts the app: runs the calling
# script again in a network namespace of its own with loopback alone up, since
# the app announces itself on every interface it sees. Usage:
#   . "$here/own_network.sh"
if [ "${LUMAVESTA_BENCH_NET:-}" != own ]; then
  LUMAVESTA_BENCH_NET=own
  export LUMAVESTA_BENCH_NET
  for how in "unshare --net" "unshare --user --map-root-user --net"; do
    if $how true 2>/dev/null; then
      exec $how sh -c 'ip link set lo up && exec "$@"' sh "$0" "$@"
    fi
  done
  echo "missing: unshare --net (the app runs on a network of its own)" >&2
  exit 1
fi
