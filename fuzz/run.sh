#!/usr/bin/env bash
# Builds and runs every fuzz target for SECONDS each (default 30), or only those named
# in FUZZ_TARGETS ("command plist") or FUZZ_TARGET, from fuzz/corpus/<name>/ with fuzz/<name>.dict
# when present; exits non-zero on any crash, sanitizer report, leak or hang. New inputs
# go to a scratch corpus, never into the repository; findings to OUT/findings/:
#   fuzz/run.sh [SECONDS] [extra libFuzzer flags...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
out=${FUZZ_OUT:-$root/build-fuzz}
"$root/fuzz/build.sh" "$out" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/findings"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
targets=${FUZZ_TARGETS:-${FUZZ_TARGET:-}}
if [[ -z "$targets" ]]; then
  for source in "$root"/fuzz/*_fuzz.cpp; do targets+=" $(basename "$source" _fuzz.cpp)"; done
fi
for name in $targets; do
  echo "== fuzzing $name for ${seconds} s"
  mkdir -p "$work/$name"
  corpora=("$work/$name")
  [[ -d "$root/fuzz/corpus/$name" ]] && corpora+=("$root/fuzz/corpus/$name")
  flags=()
  [[ -f "$root/fuzz/$name.dict" ]] && flags+=(-dict="$root/fuzz/$name.dict")
  "$out/${name}_fuzz" "${corpora[@]}" "${flags[@]}" -max_total_time="$seconds" -timeout=10 \
    -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/findings/${name}-" "$@"
done
