#!/usr/bin/env bash
# Thirty seconds of fuzzing the moduleinfo.json reader (text that plug-ins ship); any
# finding fails the run (the input is kept under build-fuzz/findings/).
set -euo pipefail
cd "$(dirname "$0")/../.."
[[ -x build-fuzz/moduleinfo_fuzz ]] || fuzz/build.sh >/dev/null
FUZZ_TARGET=moduleinfo fuzz/run.sh "${FUZZ_MODULEINFO_SECONDS:-30}"
