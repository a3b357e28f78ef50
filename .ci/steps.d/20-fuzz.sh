#!/usr/bin/env bash
# Fuzzing: every fuzz target for FUZZ_SECONDS (default 30) each; any finding fails the
# run (the input is kept under build-fuzz/findings/).
set -euo pipefail
cd "$(dirname "$0")/../.."
fuzz/run.sh "${FUZZ_SECONDS:-30}"
