#!/usr/bin/env bash
# Builds tarn and runs it against the built-in emulated machine. Arguments go to tarn.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bash "$top/scripts/deps.sh"
log="$top/build/release-build.log"
mkdir -p "$top/build"
if ! { cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$top/build/release" --target tarn; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "The build failed (log: $log)." >&2
  exit 1
fi
exec "$top/build/release/tarn" "$@"
