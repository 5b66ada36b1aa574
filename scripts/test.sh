#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test. The
# optimised tarn that scripts/run.sh runs is built first: its warnings fail here, and the utility's
# end-to-end tests (tests/tarn_*_test.cpp, which run the binary) run on it as well as on the
# sanitized one.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bash "$top/scripts/deps.sh" --tests
cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$top/build/release" --target tarn
cmake -S "$top" -B "$top/build/test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON -DTARN_TESTS=ON \
  -DTARN_RELEASE_BINARY="$top/build/release/tarn"
cmake --build "$top/build/test"
cd "$top/build/test"
ctest --output-on-failure -j "$(nproc)"
