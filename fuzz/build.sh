#!/usr/bin/env bash
# Builds every fuzz target (fuzz/*_fuzz.cpp) with clang and libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer: fuzz/build.sh [OUT_DIR] (default
# build-fuzz/). Prints the path of each program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz}
cxx=${FUZZ_CXX:-}
if [[ -z "$cxx" ]]; then
  # std::expected needs a clang that implements C++20 concepts fully.
  for candidate in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
    if command -v "$candidate" >/dev/null; then cxx=$candidate; break; fi
  done
fi
cc=${cxx/clang++/clang}
command -v "$cc" >/dev/null || cc=$cxx
cmake -S "$root" -B "$out" -G Ninja -DORVANE_FUZZ=ON -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$out" --target fuzz_targets >/dev/null
for source in "$root"/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  echo "$out/$name"
done
