#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test. The
# optimised tarn that scripts/run.sh runs is built first (with the default compiler, as run.sh
# builds it): its warnings fail here, and the utility's end-to-end tests (tests/tarn_*_test.cpp,
# which run the binary) run on it as well as on the sanitized one. The sanitized build uses clang++
# where it is installed (deps.sh installs it): it compiles the instrumented build in half the time
# the default compiler takes, and its warnings are the fuzz build's. The fuzz targets' own entry
# code (scripts/fuzz.sh's configuration) is checked with clang -fsyntax-only
# (scripts/syntaxcheck.py); the test build compiles everything else of that configuration.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bash "$top/scripts/deps.sh" --tests
cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$top/build/release" --target tarn
compiler=()
if clang="$(command -v clang++)"; then
  cmake -S "$top" -B "$top/build/fuzzcheck" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_COMPILER="$clang" -DTARN_FUZZ=ON
  python3 "$top/scripts/syntaxcheck.py" "$top/build/fuzzcheck" "$top/tests/fuzz/"
  compiler=(-DCMAKE_CXX_COMPILER="$clang")
  # A test build made earlier with another compiler is made afresh.
  if [ -f "$top/build/test/CMakeCache.txt" ] &&
     ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$clang" "$top/build/test/CMakeCache.txt"; then
    rm -rf "$top/build/test"
  fi
else
  echo "clang++ is not installed: the fuzz targets are not checked and the test build uses the default compiler."
fi
cmake -S "$top" -B "$top/build/test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON -DTARN_TESTS=ON \
  "${compiler[@]}" -DTARN_RELEASE_BINARY="$top/build/release/tarn"
cmake --build "$top/build/test"
cd "$top/build/test"
ctest --output-on-failure -j "$(nproc)"
