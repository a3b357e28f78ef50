#!/usr/bin/env bash
# About a minute of fuzzing Command decoding; any finding fails the run (the input
# is kept under build-fuzz/findings/).
set -euo pipefail
cd "$(dirname "$0")/../.."
fuzz/build.sh >/dev/null
fuzz/run.sh "${FUZZ_SECONDS:-60}"
