#!/usr/bin/env bash
# Installs every Debian 12 package the build and the tests need and fetches the two
# libraries that Debian 12 only has in versions too old for us (Dear ImGui, toml11)
# into third_party/. Safe to run again: it does nothing when everything is present.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
third="$root/third_party"

packages=(
    build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
    mesa-vulkan-drivers libvulkan-dev vulkan-tools vulkan-validationlayers glslc spirv-tools
    libxcb1-dev libxcb-res0-dev libxcb-xkb-dev libxcb-xtest0-dev libxkbcommon-dev libxkbcommon-x11-dev
    x11-xkb-utils xvfb openbox xdotool xclip x11-utils xterm dbus python3-dbus
    fontconfig fonts-dejavu-core pngcheck ffmpeg util-linux xz-utils dpkg-dev patch
)

# shellcheck source=scripts/install_packages.sh
. "$root/scripts/install_packages.sh"
install_packages setup "${packages[@]}"

# Dear ImGui and toml11 come from Debian's testing suite, through a private apt configuration so
# the system's own sources stay untouched. The versions tested, as Debian packages them
# (cmake/LibraryVersions.cmake names the same upstream versions and warns about any other); when
# the suite no longer holds one, the setup takes the suite's and says so. A copy counts as the
# tested one by its upstream version, so a new Debian revision of it is not fetched again.
toml_tested=4.4.0-2
imgui_tested=1.92.2b+ds-1

have_imgui() { [ -f "$third/imgui/imgui.h" ] && [ -f "$third/imgui/backends/imgui_impl_vulkan.cpp" ]; }
have_toml() { [ -f "$third/toml11/include/toml.hpp" ]; }
# The VERSION files record what was fetched: toml11's Debian version, Dear ImGui's own.
imgui_version() { cat "$third/imgui/VERSION" 2>/dev/null || echo unknown; }
toml_version() { cat "$third/toml11/VERSION" 2>/dev/null || echo unknown; }
imgui_is_tested() { have_imgui && [ "$(imgui_version)" = "${imgui_tested%%+*}" ]; }
toml_is_tested() { have_toml && [ "$(toml_version | sed 's/-[^-]*$//')" = "${toml_tested%-*}" ]; }

# scripts/toml11.patch mends faults of toml11 4.4.0 that a damaged configuration file reaches
# (endless loops, stack exhaustion, exponential time, signed overflow). Applied once: a copy
# that has it is left alone; one that takes it neither way (patched by an older version of the
# patch) is fetched again.
toml_patch() {
    patch -d "$third/toml11" -p1 -f -s "$@" <"$root/scripts/toml11.patch" >/dev/null 2>&1
}
toml_patched() { toml_patch -R --dry-run; }
patch_toml() {
    if toml_patched; then
        return 0
    fi
    if ! toml_patch -N --dry-run; then
        echo "setup: scripts/toml11.patch, made for toml11 $toml_tested, does not apply to" \
            "$third/toml11 (toml11 $(toml_version))" >&2
        exit 1
    fi
    toml_patch -N --no-backup-if-mismatch
    echo "setup: patched toml11 with scripts/toml11.patch"
}
if have_toml && ! toml_patched && ! toml_patch -N --dry-run; then
    echo "setup: toml11 in $third/toml11 does not take scripts/toml11.patch; fetching it again"
    rm -rf "$third/toml11"
fi

if imgui_is_tested && toml_is_tested; then
    patch_toml
    exit 0
fi

mirror=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    mirror=$(awk '
        /^URIs:/ { uri = $2 }
        /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") found = 1 }
        /^$/ { if (found && uri != "") { print uri; exit } uri = ""; found = 0 }
        END { if (found && uri != "") print uri }' /etc/apt/sources.list.d/debian.sources | head -n 1)
fi
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
    mirror=$(awk '$1 == "deb" && $3 ~ /^bookworm/ { print $2; exit }' /etc/apt/sources.list)
fi
if [ -z "$mirror" ]; then
    echo "setup: cannot find the Debian mirror in the apt sources" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
printf 'deb %s forky main\ndeb-src %s forky main\n' "$mirror" "$mirror" >"$work/sources.list"
apt_opts=(
    -o "Dir::Etc::sourcelist=$work/sources.list"
    -o "Dir::Etc::sourceparts=/nonexistent"
    -o "Dir::State::Lists=$work/lists"
    -o "Dir::Cache=$work/cache"
    -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=root"
)
apt-get "${apt_opts[@]}" -qq update

# pick_version NAME TESTED KIND prints TESTED when the suite holds it for NAME (KIND Packages or
# Sources), else another Debian revision of the same upstream version, else the suite's newest
# version of NAME with one line on standard error; fails when the suite has none.
pick_version() {
    local name=$1 tested=$2 kind=$3 versions
    versions=$(apt-cache "${apt_opts[@]}" madison "$name" |
        awk -F'|' -v kind="$kind" '$3 ~ kind { gsub(/ /, "", $2); print $2 }')
    if grep -qxF "$tested" <<<"$versions"; then
        echo "$tested"
        return 0
    fi
    if [ -z "$versions" ]; then
        echo "setup: Debian's testing suite has no $name (tested: $tested)" >&2
        return 1
    fi
    local upstream=${tested%%[+-]*} same
    same=$(grep -E "^${upstream//./\.}[+-]" <<<"$versions" | sort -V | tail -n 1 || true)
    if [ -n "$same" ]; then
        echo "$same"
        return 0
    fi
    local newest
    newest=$(sort -V <<<"$versions" | tail -n 1)
    echo "setup: Debian's testing suite no longer has $name $tested, the version tested;" \
        "taking $newest instead" >&2
    echo "$newest"
}

mkdir -p "$third"
if ! toml_is_tested; then
    toml_want=$(pick_version libtoml11-dev "$toml_tested" Packages)
    if ! have_toml || [ "$(toml_version)" != "$toml_want" ]; then
        (cd "$work" && apt-get "${apt_opts[@]}" -qq download "libtoml11-dev=$toml_want")
        dpkg -x "$work"/libtoml11-dev_*.deb "$work/toml"
        rm -rf "$third/toml11"
        mkdir -p "$third/toml11"
        cp -r "$work/toml/usr/include" "$third/toml11/include"
        dpkg-deb -f "$work"/libtoml11-dev_*.deb Version >"$third/toml11/VERSION"
    fi
fi
patch_toml
if ! imgui_is_tested; then
    imgui_want=$(pick_version imgui "$imgui_tested" Sources)
    if ! have_imgui || [ "$(imgui_version)" != "${imgui_want%%+*}" ]; then
        (cd "$work" && apt-get "${apt_opts[@]}" -qq source --download-only "imgui=$imgui_want" \
            >/dev/null)
        mkdir -p "$work/imgui"
        tar -xf "$work"/imgui_*.orig.tar.* -C "$work/imgui"
        src=$(dirname "$(find "$work/imgui" -name imgui.h -path '*imgui*' | head -n 1)")
        rm -rf "$third/imgui"
        mkdir -p "$third/imgui"
        cp "$src"/*.h "$src"/*.cpp "$third/imgui/"
        cp -r "$src/backends" "$src/misc" "$third/imgui/"
        grep -m1 '#define IMGUI_VERSION ' "$third/imgui/imgui.h" | awk '{print $3}' | tr -d '"' \
            >"$third/imgui/VERSION"
    fi
fi
echo "setup: toml11 $(toml_version), imgui $(imgui_version)"
