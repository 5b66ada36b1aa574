#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test. The
# optimised tarn that scripts/run.sh runs is built first: its warnings fail here, and the utility's
# end-to-end tests (tests/tarn_*_test.cpp, which run the binary) run on it as well as on the
# sanitized one. Where clang++ is installed, the fuzz build (scripts/fuzz.sh) is configured and
# every one of its sources checked with clang -fsyntax-only (scripts/syntaxcheck.py): clang's
# warnings come from its front end, and the test build links the same fuzz target sources.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bash "$top/scripts/deps.sh" --tests
cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$top/build/release" --target tarn
if command -v clang++ >/dev/null 2>&1; then
  cmake -S "$top" -B "$top/build/fuzzcheck" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_COMPILER=clang++ -DTARN_FUZZ=ON
  python3 "$top/scripts/syntaxcheck.py" "$top/build/fuzzcheck"
else
  echo "clang++ is not installed: the fuzz targets are not compiled (bash scripts/deps.sh --fuzz installs it)."
fi
cmake -S "$top" -B "$top/build/test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON -DTARN_TESTS=ON \
  -DTARN_RELEASE_BINARY="$top/build/release/tarn"
cmake --build "$top/build/test"
cd "$top/build/test"
ctest --output-on-failure -j "$(nproc)"
