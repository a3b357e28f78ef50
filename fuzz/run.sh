#!/usr/bin/env bash
# Runs a fuzz target (FUZZ_TARGET: command, the default, or plist) for SECONDS
# (default 60) from its initial corpus fuzz/corpus/<target>; exits non-zero on any
# crash, sanitizer report, leak or hang. New inputs go to a scratch corpus, never into
# the repository:
#   [FUZZ_TARGET=plist] fuzz/run.sh [SECONDS] [extra libFuzzer flags...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
out=${FUZZ_OUT:-$root/build-fuzz}
target=${FUZZ_TARGET:-command}
[[ -x "$out/${target}_fuzz" ]] || "$root/fuzz/build.sh" "$out" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$out/findings"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$out/${target}_fuzz" "$work/corpus" "$root/fuzz/corpus/$target" \
  -dict="$root/fuzz/$target.dict" -max_total_time="$seconds" -timeout=10 \
  -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$out/findings/" "$@"
