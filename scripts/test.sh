#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs the whole test
# suite; then builds again with AddressSanitizer and UndefinedBehaviorSanitizer and runs it
# again, the tests on the Vulkan driver (label gpu) included, with the leaks of outside Vulkan
# code suppressed (scripts/lsan_suppressions.txt). Benchmarks (label bench) are not run: see
# scripts/bench.sh.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

bash "$root/scripts/setup.sh"

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON >/dev/null
cmake --build "$root/build" -j "$jobs"
ctest --test-dir "$root/build" -LE bench --output-on-failure -j "$jobs"

cmake -S "$root" -B "$root/build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON \
    -DCORVANE_WERROR=ON >/dev/null
cmake --build "$root/build-sanitize" -j "$jobs"
# The preloaded library keeps the driver and the layers mapped until the leak check; a preload
# comes before the sanitizer runtime, which is told not to mind.
LD_PRELOAD="$root/build-sanitize/tests/support/libcorvane_keep_libraries.so" \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:verify_asan_link_order=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS="suppressions=$root/scripts/lsan_suppressions.txt:print_suppressions=0" \
    ctest --test-dir "$root/build-sanitize" -LE bench --output-on-failure -j "$jobs"
