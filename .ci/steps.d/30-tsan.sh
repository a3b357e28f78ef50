#!/usr/bin/env bash
# Every test labelled audio-threads (the transport, the hand-over to audio threads and
# each format's processing, through the real helper where the test uses it) under
# ThreadSanitizer, in a build directory of its own. A label that selects no test
# fails the step.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir="$root/build-tsan"
cmake -S "$root" -B "$dir" -G Ninja -DORVANE_TSAN=ON -DORVANE_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only the label's program and what it runs: the helper, the test plug-ins, the peer.
ninja -C "$dir" -j2 audio_thread_tests
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}
cd "$dir"
ctest -L audio-threads --no-tests=error --output-on-failure -j2 --timeout 300
