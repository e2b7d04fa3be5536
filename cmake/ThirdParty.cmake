# toml11 (header only) and Dear ImGui (built from source), both from CORVANE_THIRD_PARTY_DIR
# unless the cache variables point elsewhere.

if(NOT EXISTS "${CORVANE_TOML11_INCLUDE_DIR}/toml.hpp")
    message(FATAL_ERROR "toml11 not found in ${CORVANE_TOML11_INCLUDE_DIR}: run scripts/setup.sh "
                        "or set CORVANE_TOML11_INCLUDE_DIR")
endif()
add_library(corvane_toml11 INTERFACE)
target_include_directories(corvane_toml11 SYSTEM INTERFACE "${CORVANE_TOML11_INCLUDE_DIR}")

if(NOT EXISTS "${CORVANE_IMGUI_DIR}/imgui.h")
    message(FATAL_ERROR "Dear ImGui not found in ${CORVANE_IMGUI_DIR}: run scripts/setup.sh "
                        "or set CORVANE_IMGUI_DIR")
endif()
add_library(corvane_imgui STATIC
    "${CORVANE_IMGUI_DIR}/imgui.cpp"
    "${CORVANE_IMGUI_DIR}/imgui_draw.cpp"
    "${CORVANE_IMGUI_DIR}/imgui_tables.cpp"
    "${CORVANE_IMGUI_DIR}/imgui_widgets.cpp"
    "${CORVANE_IMGUI_DIR}/imgui_demo.cpp"
    "${CORVANE_IMGUI_DIR}/backends/imgui_impl_vulkan.cpp")
target_include_directories(corvane_imgui SYSTEM PUBLIC "${CORVANE_IMGUI_DIR}"
                                                      "${CORVANE_IMGUI_DIR}/backends")
target_link_libraries(corvane_imgui PUBLIC Vulkan::Vulkan)
set_target_properties(corvane_imgui PROPERTIES EXCLUDE_FROM_ALL ON)
