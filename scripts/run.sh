#!/usr/bin/env bash
# Installs what is missing, builds corvane-cli and runs the engine test on every synthetic
# scene on the software Vulkan driver (lavapipe). The engine never picks a CPU device by
# itself, so the driver's device UUID is read from the driver here and passed with --gpu.
# Extra arguments go to `corvane-cli fgtest` (for example --size 640x360 -m 4).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target corvane-cli

icd=$(ls /usr/share/vulkan/icd.d/lvp_icd*.json | head -n 1)
# awk reads to the end: leaving early would kill vulkaninfo with SIGPIPE, which pipefail turns
# into a silent exit of this script.
uuid=$(VK_DRIVER_FILES="$icd" DISABLE_CORVANE=1 vulkaninfo 2>/dev/null |
    awk '/deviceType/ { cpu = ($3 == "PHYSICAL_DEVICE_TYPE_CPU") }
         /deviceUUID/ && cpu && uuid == "" { gsub("-", "", $3); uuid = $3 }
         END { print uuid }' || true)
if [ -z "$uuid" ]; then
    echo "run: no lavapipe device found" >&2
    exit 1
fi

exec "$root/build/cli/corvane-cli" fgtest --scene all --gpu "$uuid" "$@"
