// The build compiles GLSL to SPIR-V for Vulkan 1.3 and embeds the words in the program.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace corvane::spirv {
extern const std::uint32_t probePlain[];
extern const std::size_t probePlainWords;
extern const std::uint32_t probeDefined[];
extern const std::size_t probeDefinedWords;
} // namespace corvane::spirv

namespace {

constexpr std::uint32_t kSpirvMagic = 0x07230203;
constexpr std::uint32_t kOpExecutionModeId = 331;
constexpr std::uint32_t kExecutionModeLocalSizeId = 38;

// Walks the instructions after the five-word SPIR-V header. The first word of each holds its
// length in words in the high half and its opcode in the low half, so adding the length reaches
// the next one.
bool hasLocalSizeId(const std::uint32_t* words, std::size_t count) {
    for (std::size_t i = 5; i < count;) {
        const std::uint32_t length = words[i] >> 16;
        // A zero length would leave i where it is and the loop would not end.
        if (length == 0)
            return false;
        // The entry point is word 1 and the mode word 2, hence the minimum of three words.
        if ((words[i] & 0xffff) == kOpExecutionModeId && length >= 3 &&
            words[i + 2] == kExecutionModeLocalSizeId)
            return true;
        i += length;
    }
    return false;
}

TEST(EmbeddedShader, IsVulkan13SpirvWithLocalSizeId) {
    using namespace corvane::spirv;
    ASSERT_GT(probePlainWords, 5u);
    EXPECT_EQ(probePlain[0], kSpirvMagic);
    EXPECT_EQ(probePlain[1], 0x00010600u) << "SPIR-V 1.6";
    EXPECT_TRUE(hasLocalSizeId(probePlain, probePlainWords));
}

TEST(EmbeddedShader, DefinesMakeADifferentModule) {
    using namespace corvane::spirv;
    EXPECT_EQ(probeDefined[0], kSpirvMagic);
    // The lengths are compared first, so std::equal does not run past a shorter second module.
    const bool same = probePlainWords == probeDefinedWords &&
                      std::equal(probePlain, probePlain + probePlainWords, probeDefined);
    EXPECT_FALSE(same);
}

} // namespace
