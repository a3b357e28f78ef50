#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer: fuzz/build.sh [OUT_DIR] (default build-fuzz/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz}
mkdir -p "$out"
cxx=${FUZZ_CXX:-}
if [[ -z "$cxx" ]]; then
  # std::expected needs a clang that implements C++20 concepts fully.
  for candidate in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
    if command -v "$candidate" >/dev/null; then cxx=$candidate; break; fi
  done
fi
sources=(
  src/lib/json_reader.cpp src/lib/json_writer.cpp src/lib/descriptor_json.cpp
  src/lib/descriptor.cpp src/lib/text.cpp src/lib/error.cpp src/lib/plugin.cpp
  src/platform/huge_pages.cpp
  src/bridge/protocol.cpp src/bridge/hex.cpp
)
plist_sources=(
  src/platform/plist.cpp src/platform/core_foundation.cpp src/lib/text.cpp src/lib/error.cpp
)
moduleinfo_sources=(
  src/formats/vst3/moduleinfo.cpp src/formats/vst3/util.cpp
  src/lib/json_reader.cpp src/lib/json_writer.cpp src/lib/text.cpp src/lib/error.cpp
)
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc)
cd "$root"
"$cxx" "${flags[@]}" "${sources[@]}" fuzz/command_fuzz.cpp -o "$out/command_fuzz"
"$cxx" "${flags[@]}" "${plist_sources[@]}" fuzz/plist_fuzz.cpp -o "$out/plist_fuzz"
"$cxx" "${flags[@]}" "${moduleinfo_sources[@]}" fuzz/moduleinfo_fuzz.cpp -o "$out/moduleinfo_fuzz"
echo "$out/command_fuzz"
echo "$out/plist_fuzz"
echo "$out/moduleinfo_fuzz"
