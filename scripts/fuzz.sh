#!/usr/bin/env bash
# Builds the configuration reader's libFuzzer target with clang 16 (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs it, 600 seconds unless told otherwise.
# Installs clang 16 and its fuzzer runtime when missing; CI does not run this.
#   scripts/fuzz.sh [SECONDS] [extra libFuzzer options...]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-600}
shift || true

# shellcheck source=scripts/install_packages.sh
. "$root/scripts/install_packages.sh"
install_packages fuzz clang-16 libclang-rt-16-dev libfuzzer-16-dev
bash "$root/scripts/setup.sh"

build="$root/build-fuzz"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$build" -j 8 --target corvane_config_fuzz

# New inputs go to the corpus in the build tree; the committed seeds are only read.
mkdir -p "$build/corpus"
cd "$build"
exec ./tests/fuzz/corvane_config_fuzz -max_total_time="$seconds" -timeout=2 -rss_limit_mb=2048 \
    -max_len=8192 -print_final_stats=1 "$@" corpus "$root/tests/fuzz/seeds"
