#!/usr/bin/env bash
# Builds everything and runs the benchmarks (CTest label bench), which print their figures.
# They are not part of the test run: on the software Vulkan driver they take minutes.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)"
ctest --test-dir "$root/build" -L bench --verbose "$@"
