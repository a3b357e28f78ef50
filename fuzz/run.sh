#!/usr/bin/env bash
# Runs the Command fuzz target for SECONDS (default 60) from the initial corpus;
# exits non-zero on any crash, sanitizer report, leak or hang. New inputs go to a
# scratch corpus, never into the repository:
#   fuzz/run.sh [SECONDS] [extra libFuzzer flags...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
out=${FUZZ_OUT:-$root/build-fuzz}
[[ -x "$out/command_fuzz" ]] || "$root/fuzz/build.sh" "$out" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$out/findings"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$out/command_fuzz" "$work/corpus" "$root/fuzz/corpus/command" \
  -dict="$root/fuzz/command.dict" -max_total_time="$seconds" -timeout=10 \
  -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$out/findings/" "$@"
