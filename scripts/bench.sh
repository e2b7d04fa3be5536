#!/usr/bin/env bash
# Benchmarks, not part of the test run: on the software Vulkan driver they take minutes.
#
#   bash scripts/bench.sh [CTEST ARGS...]
#     builds everything and runs the benchmarks (CTest label bench), which print their figures.
#   bash scripts/bench.sh --against COMMIT [--pairs N]
#     builds corvane-cli from COMMIT in a temporary directory (removed at the end) and from this
#     tree, then times both engines interleaved, old and new by turns, on the moving scene at
#     1280x720 2x and 1920x1080 8x; prints each run's GPU time per real frame and the median and
#     range of the ratio new / old over N pairs (at least 5, the default).
# CORVANE_JOBS sets the build's parallel jobs (default: every core).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${CORVANE_JOBS:-$(nproc)}

against=""
pairs=5
if [ "${1:-}" = "--against" ]; then
    against=${2:-}
    shift $(($# >= 2 ? 2 : 1))
    if [ "${1:-}" = "--pairs" ]; then
        pairs=${2:-}
        shift $(($# >= 2 ? 2 : 1))
    fi
    if [ -z "$against" ] || [ $# -gt 0 ]; then
        echo "usage: bench.sh --against COMMIT [--pairs N]" >&2
        exit 1
    fi
    if ! [[ "$pairs" =~ ^[0-9]+$ ]] || [ "$pairs" -lt 5 ]; then
        echo "bench: --pairs needs a whole number of at least 5, not '$pairs'" >&2
        exit 1
    fi
fi

bash "$root/scripts/setup.sh"

if [ -z "$against" ]; then
    cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$root/build" -j "$jobs"
    ctest --test-dir "$root/build" -L bench --verbose "$@"
    exit 0
fi

if ! old_commit=$(git -C "$root" rev-parse --verify --quiet "$against^{commit}"); then
    echo "bench: '$against' is not a commit of this repository" >&2
    exit 1
fi

# shellcheck source=scripts/lavapipe_uuid.sh
. "$root/scripts/lavapipe_uuid.sh"
uuid=$(lavapipe_uuid bench)

# The old sources come from git archive, so the repository gains no worktree, branch or file;
# third_party/ is not tracked and is shared with this tree.
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
git -C "$root" archive "$old_commit" | tar -x -C "$work/src"
rm -rf "$work/src/third_party"
ln -s "$root/third_party" "$work/src/third_party"

# build_cli SOURCE BUILD NAME builds corvane-cli; the build's output is shown only on failure.
build_cli() {
    local source=$1 build=$2 name=$3
    echo "bench: building corvane-cli from $name in $build"
    if ! { cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
        cmake --build "$build" -j "$jobs" --target corvane-cli; } >"$work/build.log" 2>&1; then
        tail -n 30 "$work/build.log" >&2
        echo "bench: the build of $name failed" >&2
        exit 1
    fi
}
build_cli "$work/src" "$work/build" "${old_commit:0:12}"
build_cli "$root" "$root/build" "this tree"

old_cli="$work/build/cli/corvane-cli"
new_cli="$root/build/cli/corvane-cli"

# One timed run: the engine's GPU time per real frame is the median of the bench frames after
# the first eight, which alternate between the last two real frames, so the engine sees motion.
# The score rows go to a file so that the two engines' outputs can be compared.
gpu_ms() {
    local cli=$1 size=$2 multiplier=$3 rows=$4
    local out
    if ! out=$("$cli" fgtest --scene slide --size "$size" -m "$multiplier" --frames 4 \
        --bench 16 --gpu "$uuid" 2>&1); then
        # Status 2 (a frame no better than a baseline) still carries the figure.
        if ! grep -q "GPU time for frame generation" <<<"$out"; then
            echo "$out" >&2
            echo "bench: $cli failed" >&2
            return 1
        fi
    fi
    grep '^  t=' <<<"$out" >"$rows" || true
    awk '/GPU time for frame generation:/ { print $6 }' <<<"$out"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "bench: $(nproc) cores, load average $(load) (1, 5, 15 minutes) before the runs"
echo "old: ${old_commit:0:12} $(git -C "$root" log -1 --format=%s "$old_commit")"
echo "new: this tree, $(git -C "$root" rev-parse --short=12 HEAD)$(
    git -C "$root" diff --quiet HEAD || echo ' with uncommitted changes')"
for config in "1280x720 2" "1920x1080 8"; do
    read -r size multiplier <<<"$config"
    echo
    echo "$size, ${multiplier}x, scene slide: GPU ms per real frame, old and new by turns"
    ratios=()
    same=yes
    for ((p = 0; p < pairs; p++)); do
        # The order flips every pair, so a load that rises or falls over the run does not favour
        # one side.
        if ((p % 2 == 0)); then
            old=$(gpu_ms "$old_cli" "$size" "$multiplier" "$work/old.rows")
            new=$(gpu_ms "$new_cli" "$size" "$multiplier" "$work/new.rows")
        else
            new=$(gpu_ms "$new_cli" "$size" "$multiplier" "$work/new.rows")
            old=$(gpu_ms "$old_cli" "$size" "$multiplier" "$work/old.rows")
        fi
        cmp -s "$work/old.rows" "$work/new.rows" || same=no
        ratio=$(awk -v n="$new" -v o="$old" 'BEGIN { printf "%.3f", n / o }')
        ratios+=("$ratio")
        printf '  pair %d: old %8.2f ms  new %8.2f ms  new/old %s  (load %s)\n' \
            $((p + 1)) "$old" "$new" "$ratio" "$(load)"
    done
    printf '%s\n' "${ratios[@]}" | sort -n | awk -v pairs="$pairs" '
        { r[NR] = $1 }
        END {
            median = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
            printf "  new/old over %d pairs: median %.3f, range %.3f to %.3f\n",
                pairs, median, r[1], r[NR]
        }'
    if [ "$same" = yes ]; then
        echo "  scores: the same in every pair"
    else
        echo "  scores: differ between old and new"
    fi
done
echo
echo "bench: load average $(load) after the runs"
