#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test. The
# optimised tarn that scripts/run.sh runs is built as well (with the default compiler, as run.sh
# builds it): its warnings fail here, and the utility's end-to-end tests (tests/tarn_*_test.cpp,
# which run the binary) run on it as well as on the sanitized one. The sanitized build uses clang++
# where it is installed (deps.sh installs it): it compiles the instrumented build in half the time
# the default compiler takes, and it links every fuzz target with libFuzzer, each run on its empty
# input, its seeds and its kept crash inputs as a test. Beside that build the test build's own
# sources (tests/) are checked with the default compiler, without sanitizers, syntax only
# (scripts/syntaxcheck.py): its warnings, errors here, come from its front end, and the libraries
# are compiled by it in the optimised build already. The check compiles each test program's files,
# and the fuzz targets, as one unity batch (their file-local names never clash): a few minutes of
# compiler time less than the build's batches of eight. The check, the optimised build and the
# sanitized build run side by side: each keeps the processors busy while another waits for its last
# (longest) compiler run. Their failures still fail the command, before any test runs.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bash "$top/scripts/deps.sh" --tests
compiler=()
check_pid=""
check_log="$top/build/gcccheck.log"
release_pid=""
release_log="$top/build/release.log"
trap '[ -z "$check_pid" ] || kill "$check_pid" 2>/dev/null || true; [ -z "$release_pid" ] || kill "$release_pid" 2>/dev/null || true' EXIT
if clang="$(command -v clang++)"; then
  compiler=(-DCMAKE_CXX_COMPILER="$clang")
  # A test build made earlier with another compiler is made afresh.
  if [ -f "$top/build/test/CMakeCache.txt" ] &&
     ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$clang" "$top/build/test/CMakeCache.txt"; then
    rm -rf "$top/build/test"
  fi
  cmake -S "$top" -B "$top/build/gcccheck" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARN_TESTS=ON -DTARN_TEST_UNITY_BATCH=0
  python3 "$top/scripts/syntaxcheck.py" "$top/build/gcccheck" \
    '(/tests/|/CMakeFiles/([A-Za-z0-9_]+_tests?|testsupport|fuzztargets|wemscreen)\.dir/)' >"$check_log" 2>&1 &
  check_pid=$!
else
  echo "clang++ is not installed: the test build uses the default compiler and the fuzz targets are not linked."
fi
cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release
# Its own share of the processors: the sanitized build beside it takes the rest.
cmake --build "$top/build/release" --target tarn -j "$(nproc)" >"$release_log" 2>&1 &
release_pid=$!
cmake -S "$top" -B "$top/build/test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON -DTARN_TESTS=ON \
  "${compiler[@]}" -DTARN_RELEASE_BINARY="$top/build/release/tarn"
test_status=0
cmake --build "$top/build/test" || test_status=$?
release_status=0
wait "$release_pid" || release_status=$?
release_pid=""
cat "$release_log"
[ "$release_status" -eq 0 ] || exit "$release_status"
if [ -n "$check_pid" ]; then
  check_status=0
  wait "$check_pid" || check_status=$?
  check_pid=""
  cat "$check_log"
  [ "$check_status" -eq 0 ] || exit "$check_status"
fi
[ "$test_status" -eq 0 ] || exit "$test_status"
cd "$top/build/test"
ctest --output-on-failure -j "$(nproc)"
