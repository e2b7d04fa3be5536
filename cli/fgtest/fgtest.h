// The `fgtest` subcommand: runs the frame-generation engine on a synthetic scene, scores every
// generated frame against the true in-between frame and the blend and repeat baselines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct FgtestOptions {
    std::uint32_t width = 1280;
    std::uint32_t height = 720;
    std::int32_t multiplier = 2;
    float flow = 1.0f;
    bool perf = false;
    bool varied = false;
    bool summary = false;
    std::string scene = "slide";
    bool debug = false;
    std::uint32_t bench = 0;
    bool allFrames = false;
    std::uint64_t frames = 12;
    std::string gpu;
    std::filesystem::path out;
};

// The scene names in the order of the all-scenes table.
extern const char* const allSceneNames[8];

// Applies the words after `fgtest` to the defaults; none when a word is not an option.
std::optional<FgtestOptions> parseFgtestOptions(const std::vector<std::string>& words);

// argv[0] .. argv[argc - 1] are the words after `fgtest`. Returns the exit status: 0 pass,
// 1 usage error or engine failure, 2 the generated frames lost to a baseline.
int fgtestCommand(int argc, char** argv);

// One scene from device creation to the verdict: 0 pass, 2 fail, 1 the engine failed.
int runFgtest(const FgtestOptions& options);

// The edge column of a summary row, or its filler when there is no edge score (minimum 0).
std::string edgeColumn(double average, double minimum);

// One row of the all-scenes table, line break included.
std::string summaryRow(const std::string& scene,
                       double generatedAverage,
                       double generatedMinimum,
                       double blendAverage,
                       double gpuMs,
                       double edgeAverage,
                       double edgeMinimum,
                       bool pass);

} // namespace corvane
