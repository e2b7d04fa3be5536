#pragma once

// The compute modules compiled from engine/shaders at build time and embedded in the engine
// library. References to them must stay strong: the linker pulls an archive member only for an
// undefined strong symbol, so weak ones would leave every module out of a program that links
// the static library.

#include <cstddef>
#include <cstdint>

namespace corvane::spirv {
#define CORVANE_FG_MODULE(symbol)                                                                  \
    extern const std::uint32_t symbol[];                                                           \
    extern const std::size_t symbol##Words;
CORVANE_FG_MODULE(flowLuma)
CORVANE_FG_MODULE(flowDown)
CORVANE_FG_MODULE(flowSearch)
CORVANE_FG_MODULE(flowSearchWide)
CORVANE_FG_MODULE(flowProp)
CORVANE_FG_MODULE(flowSmooth)
CORVANE_FG_MODULE(flowInterp)
CORVANE_FG_MODULE(flowStill)
#undef CORVANE_FG_MODULE
} // namespace corvane::spirv
