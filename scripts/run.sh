#!/usr/bin/env bash
# Builds tarn and runs it against the built-in emulated machine. Arguments go to tarn.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bash "$top/scripts/deps.sh"
cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build/release" --target tarn >/dev/null
exec "$top/build/release/tarn" "$@"
