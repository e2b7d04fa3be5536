// What every embedded compute module promises the device and the pass graph, read from the
// SPIR-V words themselves.

#include "engine/shaders/modules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace corvane::test {
namespace {

// Opcodes, enumerants and capabilities from the SPIR-V registry.
enum : std::uint32_t {
    // Values from separate number spaces share this enum, so 15 is both opEntryPoint and formatR8;
    // each constant only means something against the word or operand it belongs to.
    opEntryPoint = 15,
    opExecutionModeId = 331,
    opCapability = 17,
    opTypeImage = 25,
    opConstant = 43,
    opVariable = 59,
    opDecorate = 71,
    opControlBarrier = 224,
    opMemoryBarrier = 225,
    opAtomicFirst = 227, // OpAtomicLoad
    opAtomicLast = 242,  // OpAtomicXor
    executionModelGLCompute = 5,
    executionModeLocalSizeId = 38,
    decorationBinding = 33,
    decorationDescriptorSet = 34,
    storageWorkgroup = 4,
    storagePushConstant = 9,
    capShader = 1,
    capStorageImageExtendedFormats = 49,
    capImageQuery = 50,
    capStorageImageWriteWithoutFormat = 56,
    formatUnknown = 0,
    formatRg32f = 6,
    formatRg16f = 7,
    formatR8 = 15,
};

// What parse gathers from one module. The vectors keep repeats, so a second entry point or a
// second storage image type shows up as an extra element, while the sets merge repeats.
struct Module {
    std::uint32_t version = 0;
    std::vector<std::string> entryPoints; // "model name"
    std::vector<std::uint32_t> localSize;
    std::set<std::uint32_t> capabilities;
    std::set<std::uint32_t> sets;
    std::set<std::uint32_t> bindings;
    std::vector<std::uint32_t> storageFormats; // of images used for storage (Sampled = 2)
    bool sharedOrPushConstants = false;
    bool barriersOrAtomics = false;
};

// Walks the instruction stream once, starting after the five-word SPIR-V header. The version is
// read before any length check, so the caller must have made sure that the header is there.
Module parse(const std::uint32_t* words, std::size_t count) {
    Module module;
    module.version = words[1];
    std::map<std::uint32_t, std::uint32_t> constants;
    std::vector<std::uint32_t> localSizeIds;
    for (std::size_t at = 5; at < count;) {
        // An instruction's first word holds its opcode in the low half and its total word count in
        // the high half: 0x00020011 is opcode 17, OpCapability, two words long.
        const std::uint32_t opcode = words[at] & 0xffffu;
        const std::uint32_t length = words[at] >> 16;
        // A zero length would keep the loop on the same word forever, and a length past the end
        // would make the operand reads leave the array.
        if (length == 0 || at + length > count) {
            ADD_FAILURE() << "malformed instruction at word " << at;
            break;
        }
        const std::uint32_t* operand = words + at + 1;
        switch (opcode) {
        case opEntryPoint:
            // The operands are the execution model, the function id and then the name, a
            // nul-terminated string packed into words. A compute entry point called main becomes
            // "5 main".
            module.entryPoints.push_back(std::to_string(operand[0]) + " " +
                                         reinterpret_cast<const char*>(operand + 2));
            break;
        case opExecutionModeId:
            // The ids follow the entry point and the mode. The length counts the opcode word too,
            // so with a length of 6 the ids are operand[2] to operand[4].
            if (operand[1] == executionModeLocalSizeId)
                localSizeIds.assign(operand + 2, operand + length - 1);
            break;
        case opCapability:
            module.capabilities.insert(operand[0]);
            break;
        case opTypeImage:
            // Operand 6 is Sampled and operand 7 the image format; sampled images, which have
            // Sampled = 1, are left out.
            if (operand[6] == 2)
                module.storageFormats.push_back(operand[7]);
            break;
        case opConstant:
            // The operands are the type, the result id and the value, of which only the first word
            // is kept; that is the whole of a 32-bit constant.
            constants[operand[1]] = operand[2];
            break;
        case opVariable:
            if (operand[2] == storageWorkgroup || operand[2] == storagePushConstant)
                module.sharedOrPushConstants = true;
            break;
        case opDecorate:
            if (operand[1] == decorationDescriptorSet)
                module.sets.insert(operand[2]);
            if (operand[1] == decorationBinding)
                module.bindings.insert(operand[2]);
            break;
        default:
            if (opcode == opControlBarrier || opcode == opMemoryBarrier ||
                (opcode >= opAtomicFirst && opcode <= opAtomicLast))
                module.barriersOrAtomics = true;
        }
        at += length;
    }
    // The ids are resolved after the walk because execution modes come before the constants in a
    // SPIR-V module. An id that no OpConstant defined becomes 0xffffffff, which cannot match the
    // expected size.
    for (std::uint32_t id : localSizeIds)
        module.localSize.push_back(constants.count(id) ? constants[id] : 0xffffffffu);
    return module;
}

TEST(ShaderModules, MeetTheContractOfTheDeviceAndTheGraph) {
    struct Case {
        const char* name;
        const std::uint32_t* words;
        std::size_t count;
        std::uint32_t bindings; // declared descriptors, numbered 0 upwards
        std::uint32_t storageFormat;
        std::uint32_t formatCapability;
    };

    // An image of unknown format is written through the write-without-format capability, so
    // flow.interp pairs formatUnknown with that one, while the rows with a named format expect the
    // extended formats.
    const Case cases[] = {
        {"flow.luma", spirv::flowLuma, spirv::flowLumaWords, 4, formatRg16f,
         capStorageImageExtendedFormats},
        {"flow.down", spirv::flowDown, spirv::flowDownWords, 3, formatRg16f,
         capStorageImageExtendedFormats},
        {"flow.search", spirv::flowSearch, spirv::flowSearchWords, 5, formatRg32f,
         capStorageImageExtendedFormats},
        {"flow.search.wide", spirv::flowSearchWide, spirv::flowSearchWideWords, 5, formatRg32f,
         capStorageImageExtendedFormats},
        {"flow.prop", spirv::flowProp, spirv::flowPropWords, 5, formatRg32f,
         capStorageImageExtendedFormats},
        {"flow.smooth", spirv::flowSmooth, spirv::flowSmoothWords, 3, formatRg32f,
         capStorageImageExtendedFormats},
        {"flow.interp", spirv::flowInterp, spirv::flowInterpWords, 10, formatUnknown,
         capStorageImageWriteWithoutFormat},
        {"flow.still", spirv::flowStill, spirv::flowStillWords, 6, formatR8,
         capStorageImageExtendedFormats},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This must stop the test instead of merely recording a failure, because the lines below
        // read the header and parse relies on it.
        ASSERT_GT(c.count, 5u);
        EXPECT_EQ(c.words[0], 0x07230203u);
        const Module module = parse(c.words, c.count);
        EXPECT_EQ(module.version, 0x00010600u); // SPIR-V 1.6
        EXPECT_EQ(module.entryPoints, std::vector<std::string>{"5 main"});
        EXPECT_EQ(module.localSize, (std::vector<std::uint32_t>{8, 8, 1}));
        // The sets are compared whole, so an additional capability fails the test just as a
        // missing one does.
        EXPECT_EQ(module.capabilities,
                  (std::set<std::uint32_t>{capShader, capImageQuery, c.formatCapability}));
        EXPECT_EQ(module.sets, std::set<std::uint32_t>{0});
        std::set<std::uint32_t> numbers;
        // Three bindings give {0, 1, 2}; a gap in the numbering or an undeclared extra binding
        // makes the sets differ.
        for (std::uint32_t i = 0; i < c.bindings; ++i)
            numbers.insert(i);
        EXPECT_EQ(module.bindings, numbers);
        // Exactly one storage image type is expected; several images of the same type share one
        // OpTypeImage and count once.
        EXPECT_EQ(module.storageFormats, std::vector<std::uint32_t>{c.storageFormat});
        EXPECT_FALSE(module.sharedOrPushConstants);
        EXPECT_FALSE(module.barriersOrAtomics);
    }
    // The wide search is the same source with a larger window, not the same module.
    EXPECT_TRUE(spirv::flowSearchWords != spirv::flowSearchWideWords ||
                !std::equal(spirv::flowSearch, spirv::flowSearch + spirv::flowSearchWords,
                            spirv::flowSearchWide));
}

} // namespace
} // namespace corvane::test
