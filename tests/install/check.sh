#!/usr/bin/env bash
# check.sh BUILD_DIR CONSUMER_DIR CMAKE CXX SOURCE_DIR [FLAGS]
set -euo pipefail
build=$1 consumer=$2 cmake=$3 cxx=$4 source=$5 flags=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
# The tree is relocatable: what was installed keeps working once moved.
mv "$prefix" "$work/moved" && prefix=$work/moved

echo "== library boundary"
fail=0
# The package is the application library and the wire library, one folder each, and
# their headers include nothing else of this project.
folders=$(cd "$prefix/include/orvane-plugin-host" && ls)
if [ "$folders" != "$(printf 'orvane\nwire')" ]; then
  echo "installed header folders: $folders (expected orvane and wire)" >&2
  fail=1
fi
# The application side (the application library, the tool, the Python module) and the
# wire library include nothing from the helper's own folders.
helper_folders='(bridge|realtime|formats|platform|host|audio_check)/'
if grep -rnE "#include \"$helper_folders" "$prefix/include/orvane-plugin-host" \
  "$source/src/orvane" "$source/src/wire" "$source/src/tool" "$source/python/src"; then
  echo "the lines above reach into the helper's folders" >&2
  fail=1
fi
[ $fail = 0 ] || exit 1

echo "== find_package"
"$cmake" -S "$consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
"$cmake" --build "$work/cmake" >/dev/null
"$work/cmake/consumer" "$(cat "$work/cmake/helper-path.txt")"

echo "== pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
helper=$(pkg-config --variable=helper orvane-plugin-host)
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++23 $flags "$consumer/main.cpp" -o "$work/pc-consumer" \
  $(pkg-config --cflags --libs orvane-plugin-host)
"$work/pc-consumer" "$helper"

echo "== dependencies"
fail=0
for program in "$work/cmake/consumer" "$work/pc-consumer"; do
  needed=$(readelf -d "$program" | grep NEEDED || true)
  if grep -Eiq 'libX|libxcb|libdl\.' <<<"$needed"; then
    echo "$program needs: $needed" >&2
    fail=1
  fi
done
# Nothing of the plug-in formats or the editor windows is inside the libraries, not
# even unused: no symbol of theirs is defined, none of their system calls asked for.
libraries=("$prefix"/lib/liborvane_app.a "$prefix"/lib/liborvane_wire.a)
if nm -u "${libraries[@]}" | awk '{print $2}' | grep -E '^(X[A-Z]|xcb_|dlopen|dlsym)' | sort -u | grep .; then
  echo "the application libraries call the windowing system or load code" >&2
  fail=1
fi
# Standard-library templates instantiated over a shared declaration (an unoptimised
# build keeps std::expected<NativeWindow, Error> helpers) are not window code.
if nm -C --defined-only "${libraries[@]}" | sed -E 's/^[0-9a-f]* +[A-Za-z] //' | grep -v '^std::' |
  grep -E 'orvane::formats::|NativeWindow|InstanceServer' | head -5 | grep .; then
  echo "the application libraries carry plug-in format or window code" >&2
  fail=1
fi
exit $fail
