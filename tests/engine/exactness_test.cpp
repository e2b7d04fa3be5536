// Output exactness: every scene at two frame sizes (one odd) and two multipliers must give the
// same generated frames and flow fields, byte for byte, as the engine whose output the fixture
// file recorded. Speed work on the shaders is only allowed to change how fast they run.
//
// A mismatch prints the new line for the fixture file; replace the file only for a change that
// is meant to alter the output.

#include "cli/fgtest/scenes.h"
#include "engine/context.h"
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::test {
namespace {

// 64-bit FNV-1a, continued over several buffers.
struct Digest {
    std::uint64_t value = 0xcbf29ce484222325ull;

    // Read-back frames come as bytes, dump files as the text tests/support reads.
    template <typename Bytes>
    void add(const Bytes& bytes) {
        for (const auto byte : bytes) {
            value ^= static_cast<std::uint8_t>(byte);
            value *= 0x100000001b3ull;
        }
    }

    std::string hex() const {
        char text[17];
        std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
        return text;
    }
};

const char* const kScenes[] = {"slide", "pan", "rotate", "zoom", "fast", "fence", "fade", "edges"};
constexpr std::uint64_t kFrames = 8;

struct ExactRun {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t multiplier;
};

std::string runKey(const char* scene, const ExactRun& run) {
    return std::string(scene) + " " + std::to_string(run.width) + "x" + std::to_string(run.height) +
           " m" + std::to_string(run.multiplier);
}

// Fixture lines: "<scene> <W>x<H> m<M> <frames digest> <flow digest>".
std::map<std::string, std::string> readFixture() {
    std::map<std::string, std::string> digests;
    std::ifstream file(CORVANE_EXACTNESS_FIXTURE);
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string scene, size, multiplier, frames, flows;
        words >> scene >> size >> multiplier >> frames >> flows;
        digests[scene + " " + size + " " + multiplier] = frames + " " + flows;
    }
    return digests;
}

class ExactnessTest : public EngineTest {
protected:
    // Digests of every generated frame of every real frame, then of the flow dumps after the
    // last one.
    std::string digests(const char* sceneName, const ExactRun& run) {
        const std::uint32_t generated = run.multiplier - 1;
        auto context = makeContext(run.width, run.height, generated);
        const Scene scene{sceneName, run.width, run.height};
        Digest frames;
        for (std::uint64_t n = 0; n < kFrames; ++n) {
            context->testUpload(n, renderScene(scene, static_cast<double>(n)));
            context->generate(n, generated, nullptr);
            for (std::uint32_t k = 0; k < generated; ++k)
                frames.add(context->readback(n, k));
            signalConsumed(*context, n + 1);
        }

        TempDir dumps;
        const ScopedEnv dumpDir("CORVANE_FLOW_DUMP", dumps.path().string());
        context->debugReport();
        Digest flows;
        for (int level = 0;; ++level) {
            const auto path = dumps / ("flow" + std::to_string(level) + ".bin");
            if (!std::filesystem::exists(path))
                break;
            flows.add(readFile(path));
        }
        return frames.hex() + " " + flows.hex();
    }
};

TEST_F(ExactnessTest, EverySceneMatchesTheRecordedOutput) {
    const std::map<std::string, std::string> expected = readFixture();
    const ExactRun runs[] = {{640, 360, 2}, {640, 360, 8}, {203, 117, 2}, {203, 117, 8}};
    for (const ExactRun& run : runs) {
        for (const char* scene : kScenes) {
            const std::string key = runKey(scene, run);
            SCOPED_TRACE(key);
            const std::string actual = digests(scene, run);
            const auto found = expected.find(key);
            EXPECT_TRUE(found != expected.end() && found->second == actual)
                << "fixture line now: " << key << " " << actual;
        }
    }
}

} // namespace
} // namespace corvane::test
