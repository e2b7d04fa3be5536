# shellcheck shell=bash
# Sourced by the run and benchmark scripts. lavapipe_uuid TAG prints the device UUID of the
# software Vulkan driver (lavapipe), read from the driver, or names the failure and returns 1:
# the engine never picks a CPU device by itself, so its UUID is passed with --gpu.
lavapipe_uuid() {
    local tag=$1
    local icd uuid
    icd=$(ls /usr/share/vulkan/icd.d/lvp_icd*.json 2>/dev/null | head -n 1)
    # awk reads to the end: leaving early would kill vulkaninfo with SIGPIPE, which pipefail
    # turns into a silent exit of the calling script.
    uuid=$(VK_DRIVER_FILES="$icd" DISABLE_CORVANE=1 vulkaninfo 2>/dev/null |
        awk '/deviceType/ { cpu = ($3 == "PHYSICAL_DEVICE_TYPE_CPU") }
             /deviceUUID/ && cpu && uuid == "" { gsub("-", "", $3); uuid = $3 }
             END { print uuid }' || true)
    if [ -z "$icd" ] || [ -z "$uuid" ]; then
        echo "$tag: no lavapipe device found" >&2
        return 1
    fi
    echo "$uuid"
}
