/*
 * Scores the engine's in-between frames against scene images rendered for the same moments.
 * Command words become options in parseFgtestOptions, fgtestCommand runs one scene or the whole
 * table, and runFgtest turns exceptions into exit status 1. runScene creates the device, then the
 * context, and hands both to runVaried, or to runFrames, an optional benchGpuTime, scoreLastPair
 * and printVerdict, with FrameRun carrying images and measurements between those steps. Real frame
 * j goes through testUpload, generate, readback and signalConsumed(j + 1) in that order, and j
 * keeps rising from the scene's run into the bench.
 */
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

// These names have to match the entries of kSceneKinds in scenes.cpp, since a name that is not
// found there renders as a black picture without objects.
const char* const allSceneNames[8] = {
    "slide", "pan", "rotate", "zoom", "fast", "fence", "fade", "edges",
};

namespace {

constexpr const char* kEngineName = "Tarnwick Motion";

// Sum, smallest value and count of a series of scores.
struct RunningStats {
    double sum = 0;
    // Starts far above the scores expected here, so the first add replaces it. With no scores it
    // stays 1e9, which is why callers look at count before they trust it.
    double min = 1e9;
    std::uint32_t count = 0;

    void add(double value) {
        sum += value;
        min = std::min(min, value);
        ++count;
    }

    // With a count of 0 this is 0 / 0 in doubles, a NaN and not a crash, so callers test count
    // wherever the series may be empty.
    double average() const { return sum / count; }
};

// strtol's long narrowed to 32 bits, keeping the low 32 bits (2^32 + 6 reads as 6); the
// clamps of the options apply to the narrowed value.
std::int32_t parseInt32(const std::string& text) {
    // Text without a leading number reads as 0 and anything after the digits is dropped: "abc"
    // gives 0 and "4x" gives 4. The callers then clamp, so "-m abc" ends up as 2.
    return static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// Goes through whole nanoseconds and divides as double, so fractions of a millisecond survive:
// 1,500,000 ns gives 1.5.
double msSince(std::chrono::steady_clock::time_point from,
               std::chrono::steady_clock::time_point to) {
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) /
           1000000.0;
}

// Signals the context's timeline semaphore from the CPU once the frame's images have been read.
// Vulkan requires the value to be greater than the semaphore's current one, so callers pass j + 1
// with a j that does not repeat or go back.
void signalConsumed(fg::Device& device, fg::Context& context, std::uint64_t value) {
    const VkSemaphoreSignalInfo info{
        .sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO,
        .semaphore = context.consumed(),
        .value = value,
    };
    fg::checkVk(device.deviceFunctions.vkSignalSemaphore(device.device, &info), "signal consumed");
}

// A failed write becomes an exception carrying the writer's message. It leaves runScene and ends
// in runFgtest as exit status 1, so a missing image is not mistaken for a quality verdict.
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
    // A fixed seed makes the sequence of times the same on each run, so scores of two runs can be
    // compared.
    std::uint32_t x = 12345;
    const auto nextTime = [&x] {
        // The 32-bit state wraps on overflow, which the generator relies on. Bits 8 to 23 are used
        // and give a fraction from 0 up to just below 1.
        x = x * 1664525u + 1013904223u;
        // Maps the fraction to 0.05 up to just under 0.95, which keeps the times away from both
        // real frames. A middle value of 32768 gives 0.5 * 0.9 + 0.05 = 0.5.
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
        // At j = 0 there is no earlier image, so previous is empty. It is first used for scoring
        // at j = 2, when both vectors hold real frames.
        previous = std::move(current);
        current = renderScene(scene, static_cast<double>(j));
        context.testUpload(j, current);
        // Varies how many frames are asked for, from 0 to multiplier - 1, the count the context
        // was created with. With a multiplier of 4 the counts run 3, 2, 1, 0 and repeat; with 7
        // the count stays at 3.
        const auto n =
            static_cast<std::uint32_t>((7 * j + 3) % static_cast<std::uint64_t>(multiplier));
        std::vector<float> times;
        for (std::uint32_t i = 0; i < n; ++i) {
            times.push_back(nextTime());
        }
        // The times are drawn in random order and handed over ascending. The scoring below pairs
        // readback index k with times[k], so the sorted order must stay unchanged after generate.
        std::sort(times.begin(), times.end());
        context.generate(j, n, n > 0 ? times.data() : nullptr);
        for (std::uint32_t k = 0; k < n; ++k) {
            // Read back even for the first two real frames, whose results are then left out of the
            // scores.
            const std::vector<std::uint8_t> frame = context.readback(j, k);
            if (j < 2) {
                continue;
            }
            const double t = times[k];
            // Frame k lies between real frames j - 1 and j. With j = 5 and t = 0.3 the truth is
            // the scene at time 4.3.
            const std::vector<std::uint8_t> truth =
                renderScene(scene, static_cast<double>(j - 1) + t);
            const double g = psnr(frame, truth);
            // The blend uses the same t as the generated frame, so the baseline is weighted for
            // that moment and is not a plain 50/50 mix.
            const double b = psnr(blendFrames(previous, current, t), truth);
            ++count;
            sum += g;
            blendSum += b;
            // A tie is not a win, and a single frame without a win makes the whole varied run fail
            // below.
            if (g > b) {
                ++wins;
            }
            minimum = std::min(minimum, g);
        }
        signalConsumed(device, context, j + 1);
    }
    // Up to here sum and blendSum are totals; from here on they are averages. The guard leaves
    // them at 0 when no frame was scored.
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

// What the run over the scene's frames leaves: the last real pair, the frames generated between
// them, and the scores gathered on the way.
struct FrameRun {
    // After runFrames these two hold real frames number frames - 2 and frames - 1, in that order,
    // and generated[k] lies between them at times[k].
    std::vector<std::uint8_t> previous;
    std::vector<std::uint8_t> current;
    std::vector<std::vector<std::uint8_t>> generated;
    RunningStats all;      // every generated frame after the first pair (--all-frames)
    RunningStats allEdges; // the same, around object edges
    RunningStats gpu;      // GPU milliseconds per real frame
};

// The scores of the frames generated between the last real pair.
struct PairScore {
    RunningStats generated;
    RunningStats blend;
    RunningStats edges;
    // Starts true and can only be turned off, so one lost frame decides the pair.
    bool pass = true;
};

// Called before any scene frame is uploaded, so the two times cover set-up alone: first the
// device, then the context.
void printHeader(const FgtestOptions& options,
                 const fg::Device& device,
                 const fg::Context& context,
                 double deviceMs,
                 double contextMs) {
    std::printf("GPU %s, %s engine, %s mode, %ux%u, %ux, flow %.2f\n", device.gpuName.c_str(),
                kEngineName, options.perf ? "performance" : "quality", options.width,
                options.height, static_cast<unsigned>(options.multiplier),
                static_cast<double>(options.flow));
    std::printf("device + pipelines %.0f ms, context %.0f ms, %zu dispatches per real frame\n",
                deviceMs, contextMs, static_cast<std::size_t>(context.dispatchCount()));
}

// Real frames in, generated frames read back, in frame order; the GPU time is taken once the
// first frames have warmed the pipelines up.
FrameRun runFrames(fg::Device& device,
                   fg::Context& context,
                   const FgtestOptions& options,
                   const Scene& scene,
                   const std::vector<double>& times,
                   std::uint64_t frames) {
    const auto g = static_cast<std::uint32_t>(times.size());
    FrameRun run;
    // One slot per in-between time. The slots are overwritten for each real frame, so after the
    // loop they hold the frames of the last pair.
    run.generated.resize(g);
    for (std::uint64_t j = 0; j < frames; ++j) {
        run.previous = std::move(run.current);
        run.current = renderScene(scene, static_cast<double>(j));
        context.testUpload(j, run.current);
        // A null time list leaves the placing to the engine. The scores treat frame k as lying at
        // times[k], which is (k + 1) / multiplier, so the two have to agree.
        context.generate(j, g, nullptr);
        for (std::uint32_t k = 0; k < g; ++k) {
            run.generated[k] = context.readback(j, k);
        }
        // Comes after the readback loop, because it reports this frame's images as consumed.
        signalConsumed(device, context, j + 1);
        // From j = 2 on, matching the first pair scored in runVaried. With 12 real frames and a
        // multiplier of 2 this scores 10 generated frames.
        if (options.allFrames && j >= 2) {
            for (std::uint32_t k = 0; k < g; ++k) {
                const double t = static_cast<double>(j - 1) + times[k];
                const std::vector<std::uint8_t> truth = renderScene(scene, t);
                const std::vector<std::uint8_t> mask = sceneEdgeMask(scene, t);
                const double gen = psnr(run.generated[k], truth);
                const double edges = maskedPsnr(run.generated[k], truth, &mask);
                run.all.add(gen);
                run.allEdges.add(edges);
                if (options.debug) {
                    std::printf("  frame %llu t=%.2f: %.2f dB, edges %.2f dB\n",
                                static_cast<unsigned long long>(j), times[k], gen, edges);
                }
            }
        }
        // The first six real frames are left out, and so are frames without a measured time. The
        // default 12 frames give at most 6 samples, while a run of 4 to 6 frames gives none and
        // leaves run.gpu.count at 0.
        if (context.gpuMs() > 0 && j >= 6) {
            run.gpu.add(context.gpuMs());
        }
    }
    return run;
}

// --bench: more frames from the last real pair, alternately, with only the last generated
// frame read back; the median GPU time replaces the one of the scene's run.
void benchGpuTime(fg::Device& device,
                  fg::Context& context,
                  std::uint32_t g,
                  std::uint64_t frames,
                  std::uint32_t bench,
                  FrameRun& run) {
    std::vector<double> samples;
    for (std::uint64_t j = frames; j < frames + bench; ++j) {
        // The scene's run ended on run.current, so the bench begins with run.previous. From then
        // on each upload differs from the one before it and the engine keeps seeing motion.
        context.testUpload(j, (j - frames) % 2 == 0 ? run.previous : run.current);
        context.generate(j, g, nullptr);
        context.readback(j, g - 1);
        signalConsumed(device, context, j + 1);
        // The first eight bench frames are not sampled. A bench of 8 or less therefore yields no
        // samples and keeps the GPU time measured by runFrames.
        if (context.gpuMs() > 0 && j >= frames + 8) {
            samples.push_back(context.gpuMs());
        }
    }
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        run.gpu = RunningStats{};
        // Takes the element at half the size, the upper of the two middle ones when the number is
        // even: 12 samples give index 6, the seventh smallest. Stored as a single score, it is
        // what average() returns.
        run.gpu.add(samples[samples.size() / 2]);
    }
}

// Each frame generated between the last real pair against the true frame, the 50/50 blend and
// the repeated previous frame; printed as a table row each and written as PNGs on request.
PairScore scoreLastPair(const FgtestOptions& options,
                        const Scene& scene,
                        const FrameRun& run,
                        const std::vector<double>& times,
                        std::uint64_t frames) {
    PairScore score;
    const bool writeFiles = !options.out.empty();
    for (std::uint32_t k = 0; k < times.size(); ++k) {
        const double t = times[k];
        // The last pair is frames - 2 and frames - 1. With 12 frames and t = 0.25 the truth is the
        // scene at 10.25.
        const double at = static_cast<double>(frames - 2) + t;
        const std::vector<std::uint8_t> truth = renderScene(scene, at);
        const std::vector<std::uint8_t> mask = sceneEdgeMask(scene, at);
        // The mask comes from the true scene at that same time, so the edge score looks at where
        // the objects should be, not at where the engine put them.
        score.edges.add(maskedPsnr(run.generated[k], truth, &mask));
        const double gen = psnr(run.generated[k], truth);
        const std::vector<std::uint8_t> blend = blendFrames(run.previous, run.current, t);
        const double b = psnr(blend, truth);
        const double r = psnr(run.previous, truth);
        if (!options.summary) {
            // The same generated frame against the mirrored time, 11 - 0.25 = 10.75 in the example
            // of 12 frames. A higher value here than in the first column hints at frames in
            // reversed time order. At t = 0.5 both times coincide.
            const double reversed =
                psnr(run.generated[k], renderScene(scene, static_cast<double>(frames - 1) - t));
            std::printf("  t=%.2f  %7.2f dB   %7.2f dB    %7.2f dB    (%.2f dB)\n", t, gen, b, r,
                        reversed);
        }
        score.generated.add(gen);
        score.blend.add(b);
        // Both comparisons are strict, so a tie with the blend or with the repeated frame fails
        // the pair.
        score.pass = score.pass && gen > b && gen > r;
        if (writeFiles) {
            // Does nothing if the directory already exists. The two images written after the loop
            // rely on it too, which holds because there is at least one in-between time.
            std::filesystem::create_directories(options.out);
            const std::string index = std::to_string(k) + ".png";
            writeImage(options.out / ("generated-" + index), scene, run.generated[k]);
            writeImage(options.out / ("truth-" + index), scene, truth);
            writeImage(options.out / ("blend-" + index), scene, blend);
        }
    }
    if (writeFiles) {
        writeImage(options.out / "previous.png", scene, run.previous);
        writeImage(options.out / "current.png", scene, run.current);
        std::printf("images written to %s\n", options.out.c_str());
    }
    return score;
}

// The summary row, or the edge line and the verdict; the exit status.
int printVerdict(const FgtestOptions& options, const FrameRun& run, const PairScore& score) {
    // --all-frames judges the quality over every generated frame, the verdict stays the last
    // pair's.
    const bool overAll = options.allFrames && run.all.count > 0;
    // Only the generated and edge figures switch to the whole run. The blend average and the pass
    // flag below still come from the last pair.
    const RunningStats& generated = overAll ? run.all : score.generated;
    const RunningStats& edges = overAll ? run.allEdges : score.edges;
    if (overAll && !options.summary) {
        std::printf("all frames: avg %.2f dB, min %.2f dB over %u generated frames\n",
                    generated.average(), generated.min, generated.count);
    }
    if (options.summary) {
        // Without GPU samples the row shows 0.00 ms, where average() would have given NaN.
        const double gpu = run.gpu.count > 0 ? run.gpu.average() : 0;
        std::fputs(summaryRow(options.scene, generated.average(), generated.min,
                              score.blend.average(), gpu, edges.average(), edges.min, score.pass)
                       .c_str(),
                   stdout);
        return score.pass ? 0 : 2;
    }
    // A minimum of 0 stands for no edge score, as in edgeColumn, so scenes without labelled
    // objects print no edge line.
    if (edges.min > 0) {
        std::printf("around object edges: avg %.2f dB, min %.2f dB\n", edges.average(), edges.min);
    }
    std::printf("\n%s\n", score.pass
                              ? "PASS: generated frames beat blending and repeating"
                              : "FAIL: generated frames are not better than blending/repeating");
    return score.pass ? 0 : 2;
}

// The multiplier has to be at least 2, which parseFgtestOptions ensures; options filled in by hand
// must keep to it. Locals are destroyed in reverse order, so the context goes before the device it
// was built on, also when an exception passes through.
int runScene(const FgtestOptions& options) {
    using Clock = std::chrono::steady_clock;
    const std::uint32_t g = static_cast<std::uint32_t>(options.multiplier - 1);
    const auto deviceStart = Clock::now();
    fg::Device device(fg::DeviceOptions{
        .gpuUuid = options.gpu,
        .performance = options.perf,
    });
    const auto contextStart = Clock::now();
    // The format matches what renderScene produces: four bytes per pixel in the order red, green,
    // blue, alpha.
    fg::Context context(device, VkExtent2D{options.width, options.height}, g, options.flow, false,
                        false, VK_FORMAT_R8G8B8A8_UNORM);
    const auto contextEnd = Clock::now();
    if (!options.summary) {
        printHeader(options, device, context, msSince(deviceStart, contextStart),
                    msSince(contextStart, contextEnd));
    }

    const Scene scene{options.scene, options.width, options.height};
    // Repeats the parser's lower bound for options that did not come from it. Four real frames
    // guarantee a pair that starts at frame 2 or later, and keep frames - 2 from wrapping.
    const std::uint64_t frames = std::max<std::uint64_t>(options.frames, 4);
    std::vector<double> times(g);
    for (std::uint32_t k = 0; k < g; ++k) {
        // Evenly spaced and without the end points: a multiplier of 4 gives 0.25, 0.5 and 0.75.
        times[k] = static_cast<double>(k + 1) / options.multiplier;
    }
    // Varied runs end here with their own verdict, so bench, debug report, image output and the
    // summary row do not apply to them.
    if (options.varied) {
        return runVaried(device, context, scene, frames, options.multiplier);
    }

    const auto framesStart = Clock::now();
    FrameRun run = runFrames(device, context, options, scene, times, frames);
    const auto framesEnd = Clock::now();
    // Runs after framesEnd is taken, so the printed frame time leaves the bench out, while the GPU
    // time printed further down may come from it.
    if (options.bench > 0) {
        benchGpuTime(device, context, g, frames, options.bench, run);
    }

    if (!options.summary) {
        std::printf("%llu frames in %.0f ms (includes scene rendering and readback on the CPU)\n",
                    static_cast<unsigned long long>(frames), msSince(framesStart, framesEnd));
        if (run.gpu.count > 0) {
            std::printf("GPU time for frame generation: %.2f ms per real frame (%u generated)\n",
                        run.gpu.average(), g);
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
    const PairScore score = scoreLastPair(options, scene, run, times, frames);
    return printVerdict(options, run, score);
}

} // namespace

// Options may come in any order and a repeated one overrides the earlier. Numbers are clamped and
// not rejected, so only an unknown word gives nullopt.
std::optional<FgtestOptions> parseFgtestOptions(const std::vector<std::string>& words) {
    FgtestOptions options;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A value-taking option that is the last word gets the empty text.
        const auto value = [&]() -> std::string {
            // Moves i on, so the value is not read again as an option. The next word is taken
            // whatever it looks like: "--scene --perf" sets the scene to "--perf" and leaves perf
            // off.
            return i + 1 < words.size() ? words[++i] : std::string();
        };
        if (word == "-m") {
            // Values outside 2 to 8 are pulled to the nearest bound: 12 becomes 8, and 1 becomes
            // 2, which leaves at least one frame to generate.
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
            // The lower bound of 0 is applied while the number is still signed. Without it, -1
            // would turn into a huge unsigned count.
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
            // "1920x1080" sets both sides and "1920" sets the width alone. Text without a leading
            // number, or no text, reads nothing and keeps both defaults.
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
    // Scenes whose mask stays empty, such as "fade", arrive here with 0 and get the dash.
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
    // The name is padded to seven characters so that the numbers line up below each other; the
    // longest built-in name has six.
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
        // Pushes out buffered result lines first, so that they are not printed after the error
        // when both streams go to the same place.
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
    // No words at all is valid input and runs the default scene with the default options.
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
        // A scene that fails does not stop the others. The highest status wins, so 0, 1 and 2
        // together give 2, and 0 comes back only when all scenes pass.
        status = std::max(status, runFgtest(scene));
    }
    return status;
}

} // namespace corvane
