#!/usr/bin/env bash
# Installs what is missing, builds corvane-cli and runs the engine test on every synthetic
# scene on the software Vulkan driver (lavapipe). The engine never picks a CPU device by
# itself, so the driver's device UUID is read from the driver here and passed with --gpu.
# Extra arguments go to `corvane-cli fgtest` (for example --bench 20).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target corvane-cli

# shellcheck source=scripts/lavapipe_uuid.sh
. "$root/scripts/lavapipe_uuid.sh"
uuid=$(lavapipe_uuid run)

exec "$root/build/cli/corvane-cli" fgtest --scene all --gpu "$uuid" "$@"
