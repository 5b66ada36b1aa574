#!/usr/bin/env bash
# Installs what the build needs when it is missing (Debian packages).
set -euo pipefail
missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v ninja >/dev/null 2>&1 || missing+=(ninja-build)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v python3 >/dev/null 2>&1 || missing+=(python3)
if [ "${1:-}" = "--tests" ]; then
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  # The console screen tests run their screens in tmux.
  command -v tmux >/dev/null 2>&1 || missing+=(tmux)
fi
# The sanitized test build and the fuzz targets: clang and its sanitizer and libFuzzer runtimes.
if [ "${1:-}" = "--tests" ] || [ "${1:-}" = "--fuzz" ]; then
  command -v clang++ >/dev/null 2>&1 || missing+=(clang)
  # lld links the test programs several times faster than the default linker.
  command -v ld.lld >/dev/null 2>&1 || missing+=(lld)
  # The test build links every fuzz target with libFuzzer too.
  runtimes=(fuzzer); [ "${1:-}" = "--tests" ] && runtimes+=(asan)
  for runtime in "${runtimes[@]}"; do
    if ! command -v clang++ >/dev/null 2>&1 ||
       [ ! -f "$(clang++ -print-resource-dir)/lib/linux/libclang_rt.$runtime-x86_64.a" ]; then
      missing+=(libclang-rt-dev)
      break
    fi
  done
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
