# corvane_add_shader(<target> <symbol> <source.comp> [DEFINES NAME[=VALUE] ...])
#
# Compiles a GLSL compute shader to SPIR-V for Vulkan 1.3, validates the module with
# spirv-val while building, and adds a generated source to <target> that defines
#   namespace corvane::spirv { extern const std::uint32_t <symbol>[]; extern const std::size_t <symbol>Words; }
# The words are embedded, so the program never reads shader files at run time.

find_program(CORVANE_GLSLC glslc HINTS "${Vulkan_GLSLC_EXECUTABLE}" REQUIRED)
find_program(CORVANE_SPIRV_VAL spirv-val REQUIRED)

function(corvane_add_shader target symbol source)
    cmake_parse_arguments(PARSE_ARGV 3 ARG "" "" "DEFINES")
    get_filename_component(source "${source}" ABSOLUTE)
    set(outdir "${CMAKE_CURRENT_BINARY_DIR}/spirv")
    set(spv "${outdir}/${symbol}.spv")
    set(words "${outdir}/${symbol}.inc")
    set(stamp "${outdir}/${symbol}.valid")
    set(cpp "${outdir}/${symbol}.cpp")
    set(defines "")
    foreach(define IN LISTS ARG_DEFINES)
        list(APPEND defines "-D${define}")
    endforeach()

    add_custom_command(
        OUTPUT "${spv}" "${words}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${outdir}"
        COMMAND "${CORVANE_GLSLC}" --target-env=vulkan1.3 -fshader-stage=compute -O ${defines}
                -MD -MF "${spv}.d" -o "${spv}" "${source}"
        COMMAND "${CORVANE_GLSLC}" --target-env=vulkan1.3 -fshader-stage=compute -O ${defines}
                -mfmt=num -o "${words}" "${source}"
        MAIN_DEPENDENCY "${source}"
        DEPFILE "${spv}.d"
        COMMENT "glslc ${symbol}"
        VERBATIM)
    add_custom_command(
        OUTPUT "${stamp}"
        COMMAND "${CORVANE_SPIRV_VAL}" --target-env vulkan1.3 "${spv}"
        COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
        DEPENDS "${spv}"
        COMMENT "spirv-val ${symbol}"
        VERBATIM)
    file(WRITE "${cpp}.in"
        "// Generated from ${source}.\n"
        "#include <cstddef>\n#include <cstdint>\n\n"
        "namespace corvane::spirv {\n"
        "extern const std::uint32_t ${symbol}[];\n"
        "extern const std::size_t ${symbol}Words;\n"
        "const std::uint32_t ${symbol}[] = {\n#include \"${symbol}.inc\"\n};\n"
        "const std::size_t ${symbol}Words = sizeof(${symbol}) / sizeof(${symbol}[0]);\n"
        "} // namespace corvane::spirv\n")
    configure_file("${cpp}.in" "${cpp}" COPYONLY)
    set_source_files_properties("${cpp}" PROPERTIES OBJECT_DEPENDS "${words};${stamp}")
    target_sources(${target} PRIVATE "${cpp}")
    target_include_directories(${target} PRIVATE "${outdir}")
endfunction()
