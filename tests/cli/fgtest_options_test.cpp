/*
 * Checks how fgtest's words become options and how the columns of its summary table are laid out,
 * by calling the parser and the formatters directly. Each accepted word list is paired with a
 * function that edits a default FgtestOptions, so a case states only what differs from the
 * defaults, and the parsed result is then compared field by field. Separate tests cover word lists
 * that must yield no options at all and the exact text of table rows, padding included.
 */
#include "cli/fgtest/fgtest.h"

#include <gtest/gtest.h>

#include <functional>

namespace corvane {
namespace {

TEST(FgtestOptions, WordsApplyInOrderWithClampsAndFallbacks) {
    struct Case {
        std::vector<std::string> words;
        std::function<void(FgtestOptions&)> expect; // edits the defaults into the expected result
    };

    // Bounds used below: 2 to 8 for -m, at least 4 for --frames, at least 0 for --bench. A numeric
    // option without its value ends at the lower bound, or at 0 for --flow. 99999999999 keeps its
    // low 32 bits: less 23 * 2^32 that is 1215752191, still positive and so not clamped.
    const Case cases[] = {
        {{}, [](FgtestOptions&) {}},
        {{"-m", "9"}, [](FgtestOptions& o) { o.multiplier = 8; }},
        {{"-m", "1"}, [](FgtestOptions& o) { o.multiplier = 2; }},
        {{"-m", "5", "-m", "3"}, [](FgtestOptions& o) { o.multiplier = 3; }},
        {{"-m", "abc"}, [](FgtestOptions& o) { o.multiplier = 2; }},
        // The number is narrowed to 32 bits before the clamp: 2^32 + 6 reads as 6, 2^31 as
        // INT32_MIN.
        {{"-m", "4294967302"}, [](FgtestOptions& o) { o.multiplier = 6; }},
        {{"-m", "2147483648"}, [](FgtestOptions& o) { o.multiplier = 2; }},
        {{"-m"}, [](FgtestOptions& o) { o.multiplier = 2; }},
        {{"--flow", "0.1"}, [](FgtestOptions& o) { o.flow = 0.1f; }},
        {{"--flow"}, [](FgtestOptions& o) { o.flow = 0.0f; }},
        {{"--frames", "2"}, [](FgtestOptions& o) { o.frames = 4; }},
        {{"--frames", "30"}, [](FgtestOptions& o) { o.frames = 30; }},
        {{"--frames", "99999999999"}, [](FgtestOptions& o) { o.frames = 1215752191; }},
        {{"--frames", "4294967296"}, [](FgtestOptions& o) { o.frames = 4; }},
        {{"--frames"}, [](FgtestOptions& o) { o.frames = 4; }},
        {{"--bench", "-3"}, [](FgtestOptions& o) { o.bench = 0; }},
        {{"--bench", "9"}, [](FgtestOptions& o) { o.bench = 9; }},
        {{"--bench", "4294967295"}, [](FgtestOptions& o) { o.bench = 0; }},
        {{"--bench"}, [](FgtestOptions& o) { o.bench = 0; }},
        {{"--size", "320x200"},
         [](FgtestOptions& o) {
             o.width = 320;
             o.height = 200;
         }},
        {{"--size", "640"}, [](FgtestOptions& o) { o.width = 640; }},
        {{"--size", "x480"}, [](FgtestOptions&) {}},
        {{"--size"}, [](FgtestOptions&) {}},
        {{"--scene", "all", "--scene", "pan"}, [](FgtestOptions& o) { o.scene = "pan"; }},
        {{"--scene"}, [](FgtestOptions& o) { o.scene = ""; }},
        // A value is taken even when it looks like an option.
        {{"--scene", "--perf"}, [](FgtestOptions& o) { o.scene = "--perf"; }},
        {{"--gpu", "00ff", "--out", "a/b"},
         [](FgtestOptions& o) {
             o.gpu = "00ff";
             o.out = "a/b";
         }},
        {{"--gpu"}, [](FgtestOptions&) {}},
        {{"--out"}, [](FgtestOptions&) {}},
        {{"--perf", "--varied", "--debug", "--all-frames"},
         [](FgtestOptions& o) {
             o.perf = true;
             o.varied = true;
             o.debug = true;
             o.allFrames = true;
         }},
    };
    for (const Case& c : cases) {
        // Brackets keep the word boundaries visible in a failure message.
        std::string trace;
        for (const std::string& w : c.words) {
            trace += "[" + w + "]";
        }
        SCOPED_TRACE(trace);
        // Both sides start from the same defaults, so changing a default in FgtestOptions does not
        // by itself fail the empty case.
        FgtestOptions expected;
        c.expect(expected);
        const std::optional<FgtestOptions> got = parseFgtestOptions(c.words);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->width, expected.width);
        EXPECT_EQ(got->height, expected.height);
        EXPECT_EQ(got->multiplier, expected.multiplier);
        EXPECT_EQ(got->flow, expected.flow);
        EXPECT_EQ(got->perf, expected.perf);
        EXPECT_EQ(got->varied, expected.varied);
        // No case sets summary, so a literal false is expected, which also fixes its default.
        EXPECT_FALSE(got->summary);
        EXPECT_EQ(got->scene, expected.scene);
        EXPECT_EQ(got->debug, expected.debug);
        EXPECT_EQ(got->bench, expected.bench);
        EXPECT_EQ(got->allFrames, expected.allFrames);
        EXPECT_EQ(got->frames, expected.frames);
        EXPECT_EQ(got->gpu, expected.gpu);
        EXPECT_EQ(got->out, expected.out);
    }
}

// One bad word voids the whole list, even after a valid pair such as -m 3. Case matters, a value
// joined by = is not split off, and an empty word is refused rather than skipped.
TEST(FgtestOptions, UnknownWordsAreRefused) {
    const std::vector<std::string> cases[] = {
        {"--bogus"}, {"-m", "3", "--Scene", "pan"}, {"--size=64x64"}, {"-M"}, {""},
    };
    for (const auto& words : cases) {
        // back() needs a non-empty list, which each case here has.
        SCOPED_TRACE(words.back());
        EXPECT_FALSE(parseFgtestOptions(words).has_value());
    }
}

// A minimum of 0 stands for "no edge score" and selects the filler whatever the average is. The
// filler is 25 characters wide, a scored column with two-digit figures 26.
TEST(FgtestSummary, RowColumnsAndEdgeFiller) {
    EXPECT_EQ(edgeColumn(30.5, 0), "edges     -              ");
    EXPECT_EQ(edgeColumn(30.5, 0).size(), 25u);
    EXPECT_EQ(edgeColumn(31.256, 28.1), "edges 31.26 dB (min 28.10)");
    EXPECT_EQ(summaryRow("pan", 35.1249, 34.5, 30.0, 12.346, 29.0, 27.5, true),
              "  pan       35.12 dB (min 34.50)   blend  30.00 dB   12.35 ms   "
              "edges 29.00 dB (min 27.50)   \n");
    EXPECT_EQ(summaryRow("fade", 20, 19, 21, 0, 0, 0, false),
              "  fade      20.00 dB (min 19.00)   blend  21.00 dB    0.00 ms   "
              "edges     -                 NOT BETTER THAN BLEND\n");
}

} // namespace
} // namespace corvane
