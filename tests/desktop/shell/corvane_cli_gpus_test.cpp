// `corvane cli gpus` is corvane-cli's own gpus, on the software driver.

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

// Both programs run with the same environment, so any difference in status or output comes from
// the handover itself.
TEST(CorvaneCli, GpusPrintsWhatCorvaneCliPrints) {
    test::ScopedHome home;
    // An entry without '=' removes that variable, so values inherited from the caller cannot steer
    // the runs.
    const std::vector<std::string> env = {"VK_DRIVER_FILES=" + test::lavapipeIcd().string(),
                                          "VK_ICD_FILENAMES", "DISABLE_CORVANE"};
    const test::ProcessResult direct = test::runCapture({CORVANE_CLI_PATH, "gpus"}, {.env = env});
    const test::ProcessResult handedOver =
        test::runCapture({CORVANE_PATH, "cli", "gpus"}, {.env = env});
    // Two runs failing alike would pass the equality checks, hence this stop.
    ASSERT_EQ(direct.status, 0) << direct.err;
    EXPECT_NE(direct.out.find("llvmpipe"), std::string::npos) << direct.out;
    EXPECT_EQ(handedOver.status, direct.status);
    EXPECT_EQ(handedOver.out, direct.out);
    EXPECT_EQ(handedOver.err, direct.err);
}

} // namespace
} // namespace corvane
