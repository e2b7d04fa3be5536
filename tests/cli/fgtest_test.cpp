// corvane-cli fgtest end to end on the software Vulkan driver, under the validation layer.
#include "tests/cli/cli_runner.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>

namespace corvane::test {
namespace {

// Returns the lines that fit the pattern, in output order. regex_match must cover a whole line, so
// a pattern meant for the start of a row needs a closing ".*", and the size of the result is an
// exact row count. Callers assert that size before they index a row.
std::vector<std::string> matching(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    std::vector<std::string> out;
    for (const std::string& line : outputLines(text)) {
        if (std::regex_match(line, re)) {
            out.push_back(line);
        }
    }
    return out;
}

class Fgtest : public testing::Test {
protected:
    // Runs `corvane-cli fgtest` on lavapipe. The child inherits the driver and validation-layer
    // variables of this environment, and the layer must stay silent (less the engine's
    // by-design note about the general image layout). Each test asserts the status its run
    // ends with: the small scenes most tests use end with the verdict's failure (2), the
    // larger ones pass (0); an engine error (1) or a fault (134) fails them.
    ProcessResult run(std::vector<std::string> args, bool synchronization = false) {
        // The environment has to stand before the child starts, because the child inherits it, and
        // it has to live until messages() is read after the run.
        EngineEnvironment environment(synchronization);
        std::vector<std::string> argv{"fgtest", "--gpu", lavapipeUuid()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.env.push_back("FGTEST_NOLIGHT");
        options.timeout = std::chrono::minutes(10);
        ProcessResult r = runCli(argv, options);
        // EXPECT instead of ASSERT: an ASSERT macro returns without a value, which does not
        // compile in a function that returns a result. The validation messages are therefore
        // compared even after a timeout.
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(environment.messages(), "");
        return r;
    }
};

// A printed "%.2f" figure against an independent value: equal to the printed precision.
void expectPrinted(const std::string& printed, double value) {
    // text serves the failure message alone; the comparison is made on the numbers.
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    // Rounding to two decimals moves a value by at most 0.005, and the extra 0.0001 absorbs
    // floating-point noise. A value of 31.237 prints as 31.24, which is 0.003 away and passes; a
    // printed 31.25 would be 0.013 away and fail.
    EXPECT_LE(std::abs(std::stod(printed) - value), 0.0051) << printed << " vs " << text;
}

TEST_F(Fgtest, UnknownWordPrintsUsageAndFails) {
    // Calls runCli directly instead of run(), so neither a GPU nor the validation log takes part.
    // The valid "-m 3" comes first, so the failure has to come from the word after it.
    const ProcessResult r = runCli({"fgtest", "-m", "3", "--bogus"});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can match at the very start alone, which makes it a starts-with test.
    // The other tests use the same idiom.
    EXPECT_EQ(r.out.rfind("corvane-cli 0.1.0\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Set CORVANE_LOG=1 to print frame rates from the layer.\n"),
              std::string::npos);
}

TEST_F(Fgtest, DefaultRunPrintsHeadersOneRowAndTheVerdict) {
    const ProcessResult r = run({});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> out = outputLines(r.out);
    // Nine lines cover the plain indexing of out[0] to out[8] below. Entries 9 and 10 are read
    // with at(), which throws on a shorter output, and googletest reports that as a failure.
    ASSERT_GE(out.size(), 9u) << r.out;
    EXPECT_TRUE(std::regex_match(
        out[0],
        std::regex("GPU .+, Tarnwick Motion engine, quality mode, 1280x720, 2x, flow 1.00")))
        << out[0];
    // The dispatch count must begin with a digit from 1 to 9, so a graph that reports no
    // dispatches fails here, while the two durations may be 0 ms.
    EXPECT_TRUE(std::regex_match(
        out[1],
        std::regex("device \\+ pipelines [0-9]+ ms, context [0-9]+ ms, [1-9][0-9]* dispatches per "
                   "real frame")))
        << out[1];
    EXPECT_TRUE(std::regex_match(
        out[2],
        std::regex(
            "12 frames in [0-9]+ ms \\(includes scene rendering and readback on the CPU\\)")))
        << out[2];
    // This line depends on the run's length: the twelve default frames yield a GPU figure, whereas
    // a run of four frames without timing frames prints none.
    EXPECT_TRUE(std::regex_match(
        out[3],
        std::regex("GPU time for frame generation: [0-9]+\\.[0-9]{2} ms per real frame \\(1 "
                   "generated\\)")))
        << out[3];
    EXPECT_EQ(out[4], "");
    EXPECT_EQ(out[5], "quality vs. true in-between frame (PSNR, higher is better):");
    EXPECT_EQ(out[6],
              "  frame   generated   50/50 blend   repeat prev   (generated vs reversed time)");
    // The default multiplier of 2 leaves one generated frame, halfway between two real ones, hence
    // a single row at t=0.50.
    EXPECT_TRUE(std::regex_match(
        out[7], std::regex("  t=0\\.50 +[0-9.]+ dB +[0-9.]+ dB +[0-9.]+ dB +\\([0-9.]+ dB\\)")))
        << out[7];
    EXPECT_TRUE(
        std::regex_match(out[8], std::regex("around object edges: avg [0-9.]+ dB, min [0-9.]+ dB")))
        << out[8];
    EXPECT_EQ(out.at(9), "");
    EXPECT_EQ(out.at(10), "PASS: generated frames beat blending and repeating");
    EXPECT_EQ(out.size(), 11u) << r.out;
}

TEST_F(Fgtest, MultiplierEightGivesSevenRowsAtTheirTimes) {
    // A flow scale of 0.1 lies below 0.25, the lower end of the context's clamp, so the asked-for
    // and the clamped value differ and the header check below can tell them apart.
    const ProcessResult r =
        run({"-m", "8", "--size", "128x96", "--frames", "5", "--perf", "--flow", "0.1"});
    ASSERT_EQ(r.status, 2) << r.err;
    const std::vector<std::string> rows = matching(r.out, "  t=.*");
    ASSERT_EQ(rows.size(), 7u) << r.out;
    for (int k = 0; k < 7; ++k) {
        char prefix[16];
        // Row k stands for time (k + 1) / 8. The first is 0.125, exactly between two printable
        // values, so the expected text is made with "%.2f" as well instead of being written out by
        // hand. The two trailing spaces make sure that no further digit follows.
        std::snprintf(prefix, sizeof prefix, "  t=%.2f  ", (k + 1) / 8.0);
        EXPECT_EQ(rows[k].rfind(prefix, 0), 0u) << rows[k];
    }
    // The header shows the flow scale as asked for, not as the engine clamps it.
    EXPECT_NE(r.out.find(", performance mode, 128x96, 8x, flow 0.10\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("5 frames in "), std::string::npos);
}

TEST_F(Fgtest, UnknownSceneIsBlackAndATieWithTheBaselinesFails) {
    const ProcessResult r = run({"--scene", "nothing", "--size", "64x64", "--frames", "4"});
    EXPECT_EQ(r.status, 2) << r.err;
    const std::vector<std::string> rows = matching(r.out, "  t=.*");
    ASSERT_EQ(rows.size(), 1u) << r.out;
    // All the images are equally black, so there is no error to measure and every column prints
    // 99.00, the figure that ffmpegPsnr also returns for an infinite score. A tie is not a win,
    // hence status 2.
    EXPECT_EQ(rows[0], "  t=0.50    99.00 dB     99.00 dB      99.00 dB    (99.00 dB)");
    // No pixel lies near an object border, so there is no edge score.
    EXPECT_EQ(r.out.find("around object edges"), std::string::npos) << r.out;
    EXPECT_EQ(outputLines(r.out).back(),
              "FAIL: generated frames are not better than blending/repeating");
}

TEST_F(Fgtest, FrameBelowTheMinimumSizeFails) {
    // One pixel too narrow: 64x64 runs in other tests. The height limit is covered by the 64x63
    // run of all scenes. The empty standard output shows that the failure comes before the header
    // is printed.
    const ProcessResult r = run({"--size", "63x64"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "frame generation failed: frame too small\n");
    EXPECT_EQ(r.out, "");
}

// PSNR of two PNG files by ffmpeg's psnr filter on rgb24, an implementation independent of ours.
double ffmpegPsnr(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Both inputs are converted to rgb24 so that the filter compares RGB pixels. The null output
    // discards the frames, and the score is read from the log on standard error.
    const ProcessResult r = runCapture(
        {"ffmpeg", "-hide_banner", "-nostdin", "-i", a.string(), "-i", b.string(), "-lavfi",
         "[0:v]format=rgb24[a];[1:v]format=rgb24[b];[a][b]psnr", "-f", "null", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    const std::regex re("average:([0-9.]+|inf)");
    EXPECT_TRUE(std::regex_search(r.err, m, re)) << r.err;
    // ffmpeg prints "inf" for identical pictures, which becomes 99.0, as in the printed table.
    // Without a match m is empty and 99.0 is returned too, but the EXPECT above has failed the
    // test by then.
    return m.size() > 1 && m[1] != "inf" ? std::stod(m[1]) : 99.0;
}

TEST_F(Fgtest, OutWritesCheckedPngFilesWhoseScoresMatchThePrintedRow) {
    TempDir dir;
    // Neither directory exists yet, so the run has to create both levels itself.
    const std::filesystem::path out = dir.path() / "new" / "nested";
    const ProcessResult r =
        run({"--scene", "pan", "--size", "160x96", "--frames", "6", "--out", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("images written to " + out.string() + "\n"), std::string::npos);
    for (const char* name :
         {"generated-0.png", "truth-0.png", "blend-0.png", "previous.png", "current.png"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(std::filesystem::is_regular_file(out / name));
        const ProcessResult check = runCapture({"pngcheck", "-v", (out / name).string()});
        EXPECT_EQ(check.status, 0) << check.out;
    }
    std::smatch m;
    // Used with regex_search, so the pattern may stop before the reversed-time column in
    // parentheses.
    const std::regex row("  t=0\\.50 +([0-9.]+) dB +([0-9.]+) dB +([0-9.]+) dB");
    ASSERT_TRUE(std::regex_search(r.out, m, row)) << r.out;
    // The three captures are the generated, blend and repeat columns, all scored against the same
    // true frame. Repeating the previous frame means showing previous.png unchanged, so that file
    // supplies the third score.
    expectPrinted(m[1], ffmpegPsnr(out / "generated-0.png", out / "truth-0.png"));
    expectPrinted(m[2], ffmpegPsnr(out / "blend-0.png", out / "truth-0.png"));
    expectPrinted(m[3], ffmpegPsnr(out / "previous.png", out / "truth-0.png"));
}

TEST_F(Fgtest, PngThatCannotBeWrittenEndsTheRunWithAnError) {
    TempDir dir;
    // A directory that already bears the image's name makes opening it for writing fail, whatever
    // permissions the test runs with.
    std::filesystem::create_directories(dir.path() / "truth-0.png");
    const ProcessResult r = run({"--size", "64x64", "--out", dir.path().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("frame generation failed: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find((dir.path() / "truth-0.png").string()), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("images written to"), std::string::npos) << r.out;
}

TEST_F(Fgtest, AllFramesDebugScoresFromTheThirdRealFrameAndPrintsTheReport) {
    const ProcessResult r = run({"--size", "96x64", "--frames", "4", "--all-frames", "--debug"});
    ASSERT_EQ(r.status, 2) << r.err;
    const std::vector<std::string> debug = matching(r.out, "  frame [0-9]+ t=0\\.50: .*");
    // Four real frames are numbered 0 to 3 and scoring starts at frame 2, which leaves frames 2
    // and 3 with one generated frame each. The summary line must count the same 2.
    ASSERT_EQ(debug.size(), 2u) << r.out;
    EXPECT_EQ(debug[0].rfind("  frame 2 t=0.50: ", 0), 0u);
    EXPECT_EQ(debug[1].rfind("  frame 3 t=0.50: ", 0), 0u);
    EXPECT_EQ(matching(r.out, "all frames: avg [0-9.]+ dB, min [0-9.]+ dB over 2 generated frames")
                  .size(),
              1u)
        << r.out;
    // input0 and flow0 are names from the graph's debug image list; the flow row also carries the
    // most common x.
    EXPECT_EQ(matching(r.out, "  input0 .*").size(), 1u) << r.out;
    EXPECT_EQ(matching(r.out, "  flow0 .*most common x:.*").size(), 1u) << r.out;
}

TEST_F(Fgtest, BenchSamplesStartAtTheNinthTimingFrame) {
    // Four real frames give no GPU figure (the engine reports one five frames late and the loop
    // keeps values from frame 6 on); the bench adds one only from its ninth frame.
    const struct {
        const char* bench;
        // 8 and 9 stand on either side of the threshold, and 0 is the run without timing frames.
        bool gpuLine;
    } cases[] = {{"0", false}, {"8", false}, {"9", true}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.bench);
        const ProcessResult r =
            run({"--scene", "pan", "--size", "64x64", "--frames", "4", "--bench", c.bench});
        ASSERT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(matching(r.out, "GPU time for frame generation: [0-9.]+ ms per real frame \\(1 "
                                  "generated\\)")
                      .size(),
                  c.gpuLine ? 1u : 0u)
            << r.out;
        // The count stays at 4 with every bench value: timing frames are not added to the scored
        // ones.
        EXPECT_NE(r.out.find("4 frames in "), std::string::npos) << r.out;
    }
}

TEST_F(Fgtest, VariedRunAsksForFramesByTheRealFrameNumber) {
    // Multiplier 3: real frame j asks for (7j + 3) mod 3 = j mod 3 frames; frames 2 to 11 are
    // scored, 2+0+1+2+0+1+2+0+1+2 = 11 of them.
    const ProcessResult r = run({"--varied", "-m", "3", "--size", "96x64"});
    ASSERT_EQ(r.status, 2) << r.err;
    const std::vector<std::string> varied =
        matching(r.out, "varied: 11 generated frames at arbitrary times: avg [0-9.]+ dB \\(min "
                        "[0-9.]+\\), blend avg [0-9.]+ dB; better than blend in [0-9]+ of 11");
    ASSERT_EQ(varied.size(), 1u) << r.out;
    const bool allWon = varied[0].find("in 11 of 11") != std::string::npos;
    EXPECT_EQ(r.status, allWon ? 0 : 2);
    EXPECT_EQ(outputLines(r.out).back(), allWon ? "PASS" : "FAIL");
    // A varied run prints its summary in place of the rows per time.
    EXPECT_TRUE(matching(r.out, "  t=.*").empty());
}

TEST_F(Fgtest, AllScenesRunInOrderWithSummaryRowsAndOwnImageDirectories) {
    TempDir dir;
    // The closing true is run()'s synchronization argument, handed to EngineEnvironment; the other
    // tests in this group leave it false.
    const ProcessResult r =
        run({"--scene", "all", "--size", "128x72", "--frames", "6", "--out", dir.path().string()},
            true);
    ASSERT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> out = outputLines(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], "Tarnwick Motion engine, 128x72, 2x, flow 1.00: generated frame vs the true "
                      "frame (PSNR, higher is better)");
    const std::vector<std::string> rows = matching(r.out, "  [a-z]+ +[0-9.]+ dB \\(min .*");
    const char* order[] = {"slide", "pan", "rotate", "zoom", "fast", "fence", "fade", "edges"};
    ASSERT_EQ(rows.size(), 8u) << r.out;
    bool anyFailed = false;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(order[i]);
        // Skips the two-space indent and compares the name padded to eight characters, "pan" plus
        // five spaces for instance, so a longer name with the same beginning does not pass.
        EXPECT_EQ(rows[i].substr(2, 8), (std::string(order[i]) + "        ").substr(0, 8));
        const bool failed = rows[i].find("NOT BETTER THAN BLEND") != std::string::npos;
        anyFailed = anyFailed || failed;
        // fade has no edge mask: its row carries the filler.
        if (i == 6) {
            EXPECT_NE(rows[i].find("edges     -   "), std::string::npos) << rows[i];
        }
        EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / order[i] / "generated-0.png"));
    }
    EXPECT_EQ(r.status, anyFailed ? 2 : 0);
    EXPECT_EQ(matching(r.out, "images written to .*").size(), 8u);
    // Different bytes show that the two directories hold pictures of different scenes, not copies
    // of one.
    EXPECT_NE(readFile(dir.path() / "slide" / "truth-0.png"),
              readFile(dir.path() / "pan" / "truth-0.png"));
}

TEST_F(Fgtest, AllScenesReportEachEngineFailureAndEndWithStatusOne) {
    const ProcessResult r = run({"--scene", "all", "--size", "64x63", "--perf"});
    EXPECT_EQ(r.status, 1);
    // The header appears once and no row follows it. The mode is named here because of --perf; the
    // summary header of a quality run leaves it out.
    EXPECT_EQ(r.out, "Tarnwick Motion engine, 64x63, 2x, flow 1.00, performance: generated frame "
                     "vs the true frame (PSNR, higher is better)\n");
    // Eight messages, one per scene: a failing scene does not stop the ones after it.
    EXPECT_EQ(matching(r.err, "frame generation failed: frame too small").size(), 8u) << r.err;
}

} // namespace
} // namespace corvane::test
