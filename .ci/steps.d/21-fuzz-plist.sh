#!/usr/bin/env bash
# Thirty seconds of fuzzing the property-list reader over both forms; any finding fails
# the run (the input is kept under build-fuzz/findings/).
set -euo pipefail
cd "$(dirname "$0")/../.."
[[ -x build-fuzz/plist_fuzz ]] || fuzz/build.sh >/dev/null
FUZZ_TARGET=plist fuzz/run.sh "${FUZZ_PLIST_SECONDS:-30}"
