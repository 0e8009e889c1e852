#!/usr/bin/env bash
# Runs a command pinned to some CPUs beside a busy loop on each of them, as on a shared machine:
#   scripts/busy.sh CPUS COMMAND [ARGS...]
#   e.g. scripts/busy.sh 0,1 ctest --test-dir build -L unit -j2 --repeat until-fail:20
# CPUS is a comma-separated list (taskset's "0,1" form). The loops stop when the command ends,
# however it ends; the command's exit status is this script's.
set -euo pipefail
cpus=${1:?usage: scripts/busy.sh CPUS COMMAND [ARGS...]}
shift
[ $# -gt 0 ] || { echo "usage: scripts/busy.sh CPUS COMMAND [ARGS...]" >&2; exit 2; }
loops=()
stop() { kill "${loops[@]}" 2>/dev/null || true; }
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
IFS=, read -ra list <<<"$cpus"
for cpu in "${list[@]}"; do
  taskset -c "$cpu" sh -c 'while :; do :; done' &
  loops+=($!)
done
set +e
taskset -c "$cpus" "$@"
status=$?
set -e
exit "$status"
