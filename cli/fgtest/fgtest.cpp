#include "cli/fgtest/fgtest.h"

#include "cli/fgtest/scenes.h"
#include "cli/fgtest/scores.h"
#include "cli/png_writer.h"
#include "cli/text_format.h"
#include "cli/usage.h"
#include "engine/context.h"
#include "engine/device.h"
#include "engine/vulkan_error.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace corvane {

const char* const allSceneNames[8] = {
    "slide", "pan", "rotate", "zoom", "fast", "fence", "fade", "edges",
};

namespace {

constexpr const char* kEngineName = "Tarnwick Motion";

struct SceneScore {
    double sumGenerated = 0;
    double sumBlend = 0;
    double sumEdges = 0;
    double minGenerated = 1e9;
    double minEdges = 1e9;
    bool pass = true;
    double gpuSum = 0;
    std::uint32_t gpuCount = 0;
    double allSum = 0;
    double allEdgesSum = 0;
    double allMin = 1e9;
    double allEdgesMin = 1e9;
    std::uint32_t allCount = 0;
};

// strtol's long narrowed to 32 bits, keeping the low 32 bits (2^32 + 6 reads as 6); the
// clamps of the options apply to the narrowed value.
std::int32_t parseInt32(const std::string& text) {
    return static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

double msSince(std::chrono::steady_clock::time_point from,
               std::chrono::steady_clock::time_point to) {
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) /
           1000000.0;
}

void signalConsumed(fg::Device& device, fg::Context& context, std::uint64_t value) {
    const VkSemaphoreSignalInfo info{
        .sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO,
        .semaphore = context.consumedSemaphore,
        .value = value,
    };
    fg::checkVk(device.deviceFunctions.vkSignalSemaphore(device.device, &info), "signal consumed");
}

void writeImage(const std::filesystem::path& path,
                const Scene& scene,
                const std::vector<std::uint8_t>& rgba) {
    std::string error;
    if (!writePng(path, scene.width, scene.height, rgba, error)) {
        throw std::runtime_error(error);
    }
}

// Frame generation at random in-between times instead of the fixed ones.
int runVaried(fg::Device& device,
              fg::Context& context,
              const Scene& scene,
              std::uint64_t frames,
              std::int32_t multiplier) {
    std::uint32_t x = 12345;
    const auto nextTime = [&x] {
        x = x * 1664525u + 1013904223u;
        return static_cast<float>((x >> 8) & 0xffffu) * (1.0f / 65536.0f) * 0.9f + 0.05f;
    };
    std::vector<std::uint8_t> previous;
    std::vector<std::uint8_t> current;
    std::uint32_t count = 0;
    std::uint32_t wins = 0;
    double sum = 0;
    double blendSum = 0;
    double minimum = 1e9;
    for (std::uint64_t j = 0; j < frames; ++j) {
        previous = std::move(current);
        current = renderScene(scene, static_cast<double>(j));
        context.testUpload(j, current);
        const auto n =
            static_cast<std::uint32_t>((7 * j + 3) % static_cast<std::uint64_t>(multiplier));
        std::vector<float> times;
        for (std::uint32_t i = 0; i < n; ++i) {
            times.push_back(nextTime());
        }
        std::sort(times.begin(), times.end());
        context.generate(j, n, n > 0 ? times.data() : nullptr);
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::vector<std::uint8_t> frame = context.readback(j, k);
            if (j < 2) {
                continue;
            }
            const double t = times[k];
            const std::vector<std::uint8_t> truth =
                renderScene(scene, static_cast<double>(j - 1) + t);
            const double g = psnr(frame, truth);
            const double b = psnr(blendFrames(previous, current, t), truth);
            ++count;
            sum += g;
            blendSum += b;
            if (g > b) {
                ++wins;
            }
            minimum = std::min(minimum, g);
        }
        signalConsumed(device, context, j + 1);
    }
    if (count > 0) {
        sum /= count;
        blendSum /= count;
    }
    std::printf("varied: %u generated frames at arbitrary times: avg %.2f dB (min %.2f), blend avg "
                "%.2f dB; better than blend in %u of %u\n",
                count, sum, minimum, blendSum, wins, count);
    const bool pass = count > 0 && wins == count;
    std::printf("\n%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 2;
}

int runScene(const FgtestOptions& options) {
    using Clock = std::chrono::steady_clock;
    const std::uint32_t g = static_cast<std::uint32_t>(options.multiplier - 1);
    const auto t0 = Clock::now();
    fg::Device device(fg::DeviceOptions{
        .gpuUuid = options.gpu,
        .performance = options.perf,
    });
    const auto t1 = Clock::now();
    fg::Context context(device, VkExtent2D{options.width, options.height}, g, options.flow, false,
                        false, VK_FORMAT_R8G8B8A8_UNORM);
    const auto t3 = Clock::now();
    if (!options.summary) {
        std::printf("GPU %s, %s engine, %s mode, %ux%u, %ux, flow %.2f\n", device.gpuName.c_str(),
                    kEngineName, options.perf ? "performance" : "quality", options.width,
                    options.height, static_cast<unsigned>(options.multiplier),
                    static_cast<double>(options.flow));
        std::printf("device + pipelines %.0f ms, context %.0f ms, %zu dispatches per real frame\n",
                    msSince(t0, t1), msSince(t1, t3),
                    static_cast<std::size_t>(context.dispatchesPerFrame));
    }

    const Scene scene{options.scene, options.width, options.height};
    const std::uint64_t frames = std::max<std::uint64_t>(options.frames, 4);
    std::vector<double> times(g);
    for (std::uint32_t k = 0; k < g; ++k) {
        times[k] = static_cast<double>(k + 1) / options.multiplier;
    }
    std::vector<std::vector<std::uint8_t>> generated(g);
    const auto t4 = Clock::now();
    if (options.varied) {
        return runVaried(device, context, scene, frames, options.multiplier);
    }

    SceneScore score;
    std::vector<std::uint8_t> previous;
    std::vector<std::uint8_t> current;
    for (std::uint64_t j = 0; j < frames; ++j) {
        previous = std::move(current);
        current = renderScene(scene, static_cast<double>(j));
        context.testUpload(j, current);
        context.generate(j, g, nullptr);
        for (std::uint32_t k = 0; k < g; ++k) {
            generated[k] = context.readback(j, k);
        }
        signalConsumed(device, context, j + 1);
        if (options.allFrames && j >= 2) {
            for (std::uint32_t k = 0; k < g; ++k) {
                const double t = static_cast<double>(j - 1) + times[k];
                const std::vector<std::uint8_t> truth = renderScene(scene, t);
                const std::vector<std::uint8_t> mask = sceneEdgeMask(scene, t);
                const double gen = psnr(generated[k], truth);
                const double edges = maskedPsnr(generated[k], truth, &mask);
                score.allSum += gen;
                score.allEdgesSum += edges;
                score.allMin = std::min(score.allMin, gen);
                score.allEdgesMin = std::min(score.allEdgesMin, edges);
                if (options.debug) {
                    std::printf("  frame %llu t=%.2f: %.2f dB, edges %.2f dB\n",
                                static_cast<unsigned long long>(j), times[k], gen, edges);
                }
            }
            score.allCount += g;
        }
        if (context.lastGpuMs > 0 && j >= 6) {
            score.gpuSum += context.lastGpuMs;
            score.gpuCount += 1;
        }
    }
    const auto t5 = Clock::now();

    if (options.bench > 0) {
        std::vector<double> samples;
        for (std::uint64_t j = frames; j < frames + options.bench; ++j) {
            context.testUpload(j, (j - frames) % 2 == 0 ? previous : current);
            context.generate(j, g, nullptr);
            context.readback(j, g - 1);
            signalConsumed(device, context, j + 1);
            if (context.lastGpuMs > 0 && j >= frames + 8) {
                samples.push_back(context.lastGpuMs);
            }
        }
        if (!samples.empty()) {
            std::sort(samples.begin(), samples.end());
            score.gpuSum = samples[samples.size() / 2];
            score.gpuCount = 1;
        }
    }

    if (!options.summary) {
        std::printf("%llu frames in %.0f ms (includes scene rendering and readback on the CPU)\n",
                    static_cast<unsigned long long>(frames), msSince(t4, t5));
        if (score.gpuCount > 0) {
            std::printf("GPU time for frame generation: %.2f ms per real frame (%u generated)\n",
                        score.gpuSum / score.gpuCount, g);
        }
    }
    if (options.debug) {
        for (const std::string& line : context.debugReport()) {
            std::printf("  %s\n", line.c_str());
        }
    }
    if (!options.summary) {
        std::printf("\nquality vs. true in-between frame (PSNR, higher is better):\n");
        std::printf("  frame   generated   50/50 blend   repeat prev   (generated vs reversed "
                    "time)\n");
    }

    const bool writeFiles = !options.out.empty();
    for (std::uint32_t k = 0; k < g; ++k) {
        const double t = times[k];
        const double at = static_cast<double>(frames - 2) + t;
        const std::vector<std::uint8_t> truth = renderScene(scene, at);
        const std::vector<std::uint8_t> mask = sceneEdgeMask(scene, at);
        const double edges = maskedPsnr(generated[k], truth, &mask);
        score.sumEdges += edges;
        score.minEdges = std::min(score.minEdges, edges);
        const double gen = psnr(generated[k], truth);
        const std::vector<std::uint8_t> blend = blendFrames(previous, current, t);
        const double b = psnr(blend, truth);
        const double r = psnr(previous, truth);
        if (!options.summary) {
            const double reversed =
                psnr(generated[k], renderScene(scene, static_cast<double>(frames - 1) - t));
            std::printf("  t=%.2f  %7.2f dB   %7.2f dB    %7.2f dB    (%.2f dB)\n", t, gen, b, r,
                        reversed);
        }
        score.sumGenerated += gen;
        score.sumBlend += b;
        score.minGenerated = std::min(score.minGenerated, gen);
        score.pass = score.pass && gen > b && gen > r;
        if (writeFiles) {
            std::filesystem::create_directories(options.out);
            const std::string index = std::to_string(k) + ".png";
            writeImage(options.out / ("generated-" + index), scene, generated[k]);
            writeImage(options.out / ("truth-" + index), scene, truth);
            writeImage(options.out / ("blend-" + index), scene, blend);
        }
    }
    if (writeFiles) {
        writeImage(options.out / "previous.png", scene, previous);
        writeImage(options.out / "current.png", scene, current);
        std::printf("images written to %s\n", options.out.c_str());
    }

    double generatedAverage = score.sumGenerated / g;
    double generatedMinimum = score.minGenerated;
    double edgeAverage = score.sumEdges / g;
    double edgeMinimum = score.minEdges;
    if (options.allFrames && score.allCount > 0) {
        generatedAverage = score.allSum / score.allCount;
        generatedMinimum = score.allMin;
        edgeAverage = score.allEdgesSum / score.allCount;
        edgeMinimum = score.allEdgesMin;
        if (!options.summary) {
            std::printf("all frames: avg %.2f dB, min %.2f dB over %u generated frames\n",
                        generatedAverage, generatedMinimum, score.allCount);
        }
    }
    const double blendAverage = score.sumBlend / g;

    if (options.summary) {
        const double gpu = score.gpuCount > 0 ? score.gpuSum / score.gpuCount : 0;
        std::fputs(summaryRow(options.scene, generatedAverage, generatedMinimum, blendAverage, gpu,
                              edgeAverage, edgeMinimum, score.pass)
                       .c_str(),
                   stdout);
        return score.pass ? 0 : 2;
    }
    if (edgeMinimum > 0) {
        std::printf("around object edges: avg %.2f dB, min %.2f dB\n", edgeAverage, edgeMinimum);
    }
    std::printf("\n%s\n", score.pass
                              ? "PASS: generated frames beat blending and repeating"
                              : "FAIL: generated frames are not better than blending/repeating");
    return score.pass ? 0 : 2;
}

} // namespace

std::optional<FgtestOptions> parseFgtestOptions(const std::vector<std::string>& words) {
    FgtestOptions options;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A value-taking option that is the last word gets the empty text.
        const auto value = [&]() -> std::string {
            return i + 1 < words.size() ? words[++i] : std::string();
        };
        if (word == "-m") {
            options.multiplier = std::clamp(parseInt32(value()), 2, 8);
        } else if (word == "--flow") {
            options.flow = static_cast<float>(std::strtod(value().c_str(), nullptr));
        } else if (word == "--perf") {
            options.perf = true;
        } else if (word == "--varied") {
            options.varied = true;
        } else if (word == "--scene") {
            options.scene = value();
        } else if (word == "--debug") {
            options.debug = true;
        } else if (word == "--all-frames") {
            options.allFrames = true;
        } else if (word == "--bench") {
            options.bench = static_cast<std::uint32_t>(std::max(parseInt32(value()), 0));
        } else if (word == "--frames") {
            options.frames = static_cast<std::uint64_t>(std::max(parseInt32(value()), 4));
        } else if (word == "--gpu") {
            options.gpu = value();
        } else if (word == "--out") {
            options.out = value();
        } else if (word == "--size") {
            unsigned width = 0;
            unsigned height = 0;
            const int read = std::sscanf(value().c_str(), "%ux%u", &width, &height);
            if (read >= 1) {
                options.width = width;
            }
            if (read >= 2) {
                options.height = height;
            }
        } else {
            return std::nullopt;
        }
    }
    return options;
}

std::string edgeColumn(double average, double minimum) {
    if (minimum <= 0) {
        return "edges     -              ";
    }
    std::string column;
    appendf(column, "edges %5.2f dB (min %5.2f)", average, minimum);
    return column;
}

std::string summaryRow(const std::string& scene,
                       double generatedAverage,
                       double generatedMinimum,
                       double blendAverage,
                       double gpuMs,
                       double edgeAverage,
                       double edgeMinimum,
                       bool pass) {
    std::string row;
    appendf(row, "  %-7s %7.2f dB (min %5.2f)   blend %6.2f dB   %5.2f ms   %s   %s\n",
            scene.c_str(), generatedAverage, generatedMinimum, blendAverage, gpuMs,
            edgeColumn(edgeAverage, edgeMinimum).c_str(), pass ? "" : "NOT BETTER THAN BLEND");
    return row;
}

int runFgtest(const FgtestOptions& options) {
    // The device and the context live inside runScene, so both are released before a failure
    // is reported here.
    try {
        return runScene(options);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "frame generation failed: %s\n", e.what());
        return 1;
    }
}

int fgtestCommand(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) {
        words.emplace_back(argv[i]);
    }
    const std::optional<FgtestOptions> parsed = parseFgtestOptions(words);
    if (!parsed) {
        printUsage();
        return 1;
    }
    const FgtestOptions& options = *parsed;
    if (options.scene != "all") {
        return runFgtest(options);
    }
    std::printf("%s engine, %ux%u, %ux, flow %.2f%s: generated frame vs the true frame (PSNR, "
                "higher is better)\n",
                kEngineName, options.width, options.height,
                static_cast<unsigned>(options.multiplier), static_cast<double>(options.flow),
                options.perf ? ", performance" : "");
    int status = 0;
    for (const char* name : allSceneNames) {
        FgtestOptions scene = options;
        scene.scene = name;
        scene.summary = true;
        // Each scene keeps its own images instead of overwriting the previous scene's.
        if (!options.out.empty()) {
            scene.out = options.out / name;
        }
        status = std::max(status, runFgtest(scene));
    }
    return status;
}

} // namespace corvane
