# toml11 (header only) and Dear ImGui (built from source), both from CORVANE_THIRD_PARTY_DIR
# unless the cache variables point elsewhere.

if(NOT EXISTS "${CORVANE_TOML11_INCLUDE_DIR}/toml.hpp")
    message(FATAL_ERROR "toml11 not found in ${CORVANE_TOML11_INCLUDE_DIR}: run scripts/setup.sh "
                        "or set CORVANE_TOML11_INCLUDE_DIR")
endif()
if(NOT EXISTS "${CORVANE_IMGUI_DIR}/imgui.h")
    message(FATAL_ERROR "Dear ImGui not found in ${CORVANE_IMGUI_DIR}: run scripts/setup.sh "
                        "or set CORVANE_IMGUI_DIR")
endif()
# The configuration reader relies on scripts/toml11.patch (faults of toml11 4.4.0 that damaged
# files reach: endless loops, stack exhaustion, signed overflow); each of its changes carries a
# "Corvane:" comment. A copy without them is copied into the build tree and patched there, so
# the directory given is never changed; one the patch does not fit stops the configuration.
function(corvane_toml11_has_fixes include_dir result)
    set(fixes
        "skip.hpp" "Corvane: the loop did not move past any other byte"
        "skip.hpp" "Corvane: only back to a line that starts after the bracket"
        "types.hpp" "Corvane: no digit follows the leftmost one"
        "types.hpp" "Corvane: the same for a leftmost zero")
    set(${result} TRUE PARENT_SCOPE)
    while(fixes)
        list(POP_FRONT fixes header marker)
        file(READ "${include_dir}/toml11/${header}" text)
        string(FIND "${text}" "${marker}" at)
        if(at EQUAL -1)
            set(${result} FALSE PARENT_SCOPE)
            return()
        endif()
    endwhile()
endfunction()

# Stops on a version the code cannot build with and warns about one that is not the tested one.
include(LibraryVersions)
corvane_library_versions("${CORVANE_IMGUI_DIR}" "${CORVANE_TOML11_INCLUDE_DIR}")

set(corvane_toml11_include "${CORVANE_TOML11_INCLUDE_DIR}")
corvane_toml11_has_fixes("${corvane_toml11_include}" corvane_toml11_fixed)
if(NOT corvane_toml11_fixed)
    set(corvane_toml11_copy "${CMAKE_BINARY_DIR}/toml11-patched")
    set(corvane_toml11_stamp "${corvane_toml11_copy}/source.txt")
    file(SHA256 "${PROJECT_SOURCE_DIR}/scripts/toml11.patch" corvane_toml11_patch_hash)
    set(corvane_toml11_want "${CORVANE_TOML11_INCLUDE_DIR} ${corvane_toml11_patch_hash}")
    set(corvane_toml11_source "")
    if(EXISTS "${corvane_toml11_stamp}")
        file(READ "${corvane_toml11_stamp}" corvane_toml11_source)
    endif()
    # Made again only for another source or patch, so a new configuration run rebuilds nothing.
    if(NOT corvane_toml11_source STREQUAL corvane_toml11_want)
        file(REMOVE_RECURSE "${corvane_toml11_copy}")
        file(COPY "${CORVANE_TOML11_INCLUDE_DIR}/" DESTINATION "${corvane_toml11_copy}/include")
        find_program(CORVANE_PATCH patch REQUIRED)
        execute_process(
            COMMAND "${CORVANE_PATCH}" -p1 -N -f -s --no-backup-if-mismatch
                    -i "${PROJECT_SOURCE_DIR}/scripts/toml11.patch"
            WORKING_DIRECTORY "${corvane_toml11_copy}"
            RESULT_VARIABLE corvane_toml11_patch_result
            OUTPUT_VARIABLE corvane_toml11_patch_output
            ERROR_VARIABLE corvane_toml11_patch_output)
        if(NOT corvane_toml11_patch_result EQUAL 0)
            message(FATAL_ERROR "toml11 ${corvane_toml11_version} in ${CORVANE_TOML11_INCLUDE_DIR} "
                                "lacks Corvane's fixes and scripts/toml11.patch, made for toml11 "
                                "${CORVANE_TESTED_TOML11}, does not apply to it:\n"
                                "${corvane_toml11_patch_output}")
        endif()
        file(WRITE "${corvane_toml11_stamp}" "${corvane_toml11_want}")
    endif()
    message(STATUS "toml11 in ${CORVANE_TOML11_INCLUDE_DIR} lacks Corvane's fixes: using a "
                   "patched copy in ${corvane_toml11_copy}/include")
    set(corvane_toml11_include "${corvane_toml11_copy}/include")
endif()
add_library(corvane_toml11 INTERFACE)
target_include_directories(corvane_toml11 SYSTEM INTERFACE "${corvane_toml11_include}")
target_compile_definitions(corvane_toml11 INTERFACE
    CORVANE_TOML11_TESTED_VERSION="${CORVANE_TESTED_TOML11}"
    CORVANE_TOML11_MAJOR=${CORVANE_TOML11_MAJOR})

message(STATUS "Corvane is built with Dear ImGui ${corvane_imgui_version} and toml11 "
               "${corvane_toml11_version} (tested with ${CORVANE_TESTED_IMGUI} and "
               "${CORVANE_TESTED_TOML11})")

add_library(corvane_imgui STATIC
    "${CORVANE_IMGUI_DIR}/imgui.cpp"
    "${CORVANE_IMGUI_DIR}/imgui_draw.cpp"
    "${CORVANE_IMGUI_DIR}/imgui_tables.cpp"
    "${CORVANE_IMGUI_DIR}/imgui_widgets.cpp"
    "${CORVANE_IMGUI_DIR}/imgui_demo.cpp"
    "${CORVANE_IMGUI_DIR}/backends/imgui_impl_vulkan.cpp")
# The backend takes its Vulkan functions from the table the renderer hands it, so that the
# renderer can check the swapchain's creation (desktop/shell/window_renderer.cpp).
set_source_files_properties("${CORVANE_IMGUI_DIR}/backends/imgui_impl_vulkan.cpp" PROPERTIES
    COMPILE_DEFINITIONS IMGUI_IMPL_VULKAN_NO_PROTOTYPES)
target_include_directories(corvane_imgui SYSTEM PUBLIC "${CORVANE_IMGUI_DIR}"
                                                      "${CORVANE_IMGUI_DIR}/backends")
target_compile_definitions(corvane_imgui PUBLIC
    CORVANE_IMGUI_TESTED_VERSION="${CORVANE_TESTED_IMGUI}"
    CORVANE_IMGUI_TESTED_VERSION_NUM=${CORVANE_TESTED_IMGUI_NUM}
    CORVANE_IMGUI_OLDEST_VERSION="${CORVANE_OLDEST_IMGUI}"
    CORVANE_IMGUI_OLDEST_VERSION_NUM=${CORVANE_OLDEST_IMGUI_NUM})
target_link_libraries(corvane_imgui PUBLIC Vulkan::Vulkan)
set_target_properties(corvane_imgui PROPERTIES EXCLUDE_FROM_ALL ON)
