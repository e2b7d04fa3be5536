# The versions of Dear ImGui and toml11 the program is tested with (scripts/setup.sh fetches
# Debian's packages of them), and the oldest it builds with at all: from Dear ImGui 1.92.0 on the
# renderer backends own the font texture, and the configuration code is written for toml11 4.
# Another version within those bounds builds with a warning; the code that reads Dear ImGui's
# private state does so only on the tested version (CORVANE_IMGUI_TESTED_VERSION_NUM) and has a
# slower fallback elsewhere.
#
# Also runs alone, for its test: cmake -DCORVANE_IMGUI_DIR=DIR -DCORVANE_TOML11_INCLUDE_DIR=DIR
# -P LibraryVersions.cmake
set(CORVANE_TESTED_IMGUI "1.92.2b")
set(CORVANE_TESTED_IMGUI_NUM 19222)
set(CORVANE_OLDEST_IMGUI "1.92.0")
set(CORVANE_OLDEST_IMGUI_NUM 19200)
set(CORVANE_TESTED_TOML11 "4.4.0")
set(CORVANE_TOML11_MAJOR 4)

# corvane_library_versions(IMGUI_DIR TOML11_INCLUDE_DIR) sets corvane_imgui_version,
# corvane_imgui_num and corvane_toml11_version in the caller's scope, read from the libraries'
# headers. A version that cannot be read or is too old stops the configuration with a message
# naming the version found and the one tested; one that is not the tested one gets a warning.
function(corvane_library_versions imgui_dir toml11_dir)
    set(toml11_version "")
    if(EXISTS "${toml11_dir}/toml11/version.hpp")
        file(STRINGS "${toml11_dir}/toml11/version.hpp" lines
             REGEX "^#define TOML11_VERSION_(MAJOR|MINOR|PATCH) ")
        foreach(part MAJOR MINOR PATCH)
            if(lines MATCHES "TOML11_VERSION_${part} +([0-9]+)")
                list(APPEND toml11_version "${CMAKE_MATCH_1}")
            endif()
        endforeach()
        list(JOIN toml11_version "." toml11_version)
    endif()
    if(NOT toml11_version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
        message(FATAL_ERROR "cannot read the version of toml11 in ${toml11_dir} "
                            "(toml11/version.hpp); Corvane is tested with toml11 "
                            "${CORVANE_TESTED_TOML11}: run scripts/setup.sh")
    endif()
    if(NOT toml11_version MATCHES "^${CORVANE_TOML11_MAJOR}\\.")
        message(FATAL_ERROR "toml11 ${toml11_version} in ${toml11_dir}: Corvane needs toml11 "
                            "${CORVANE_TOML11_MAJOR} and is tested with ${CORVANE_TESTED_TOML11}: "
                            "run scripts/setup.sh")
    endif()
    if(NOT toml11_version VERSION_EQUAL CORVANE_TESTED_TOML11)
        message(WARNING "toml11 ${toml11_version} in ${toml11_dir} is not the version Corvane is "
                        "tested with (${CORVANE_TESTED_TOML11})")
    endif()

    set(imgui_version "")
    set(imgui_num "")
    if(EXISTS "${imgui_dir}/imgui.h")
        file(STRINGS "${imgui_dir}/imgui.h" lines REGEX "^#define IMGUI_VERSION(_NUM)? ")
        if(lines MATCHES "IMGUI_VERSION +\"([^\"]+)\"")
            set(imgui_version "${CMAKE_MATCH_1}")
        endif()
        if(lines MATCHES "IMGUI_VERSION_NUM +([0-9]+)")
            set(imgui_num "${CMAKE_MATCH_1}")
        endif()
    endif()
    if(imgui_version STREQUAL "" OR imgui_num STREQUAL "")
        message(FATAL_ERROR "cannot read the version of Dear ImGui in ${imgui_dir}/imgui.h; "
                            "Corvane is tested with ${CORVANE_TESTED_IMGUI}: run scripts/setup.sh")
    endif()
    if(imgui_num LESS CORVANE_OLDEST_IMGUI_NUM)
        message(FATAL_ERROR "Dear ImGui ${imgui_version} in ${imgui_dir} is older than "
                            "${CORVANE_OLDEST_IMGUI}, the oldest Corvane builds with; it is tested "
                            "with ${CORVANE_TESTED_IMGUI}: run scripts/setup.sh")
    endif()
    if(NOT imgui_num EQUAL CORVANE_TESTED_IMGUI_NUM)
        message(WARNING "Dear ImGui ${imgui_version} in ${imgui_dir} is not the version Corvane "
                        "is tested with (${CORVANE_TESTED_IMGUI}): the window draws more frames "
                        "than it needs, and a change in the library's interface may stop the "
                        "build")
    endif()
    set(corvane_imgui_version "${imgui_version}" PARENT_SCOPE)
    set(corvane_imgui_num "${imgui_num}" PARENT_SCOPE)
    set(corvane_toml11_version "${toml11_version}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    corvane_library_versions("${CORVANE_IMGUI_DIR}" "${CORVANE_TOML11_INCLUDE_DIR}")
    message(STATUS "Dear ImGui ${corvane_imgui_version}, toml11 ${corvane_toml11_version}")
endif()
