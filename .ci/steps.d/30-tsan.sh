#!/usr/bin/env bash
# The audio transport's tests under ThreadSanitizer, in a build directory of their
# own: the queues, the address waits, the worker pool and the application side with
# its sessions and restarts.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir="$root/build-tsan"
cmake -S "$root" -B "$dir" -G Ninja -DORVANE_TSAN=ON -DORVANE_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$dir" -j2 unit_tests transport_peer
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}
"$dir/bin/unit_tests" \
  --gtest_filter='Shm.*:SharedQueue.*:AddressWait.*:AudioPool*:*/AudioPool.*:*/TransportAcrossProcesses.*:*/SessionTest.*:*/SessionRestartTest.*'
