// Context images and staging buffers on lavapipe: the create and allocate infos they hand to
// Vulkan, and failures that must release what was made (the validation layer reports any
// object left behind when the device goes).

#include "engine/context.h"
#include "engine/image.h"
#include "engine/vulkan_error.h"
#include "tests/engine/context_test_access.h"
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::test {
namespace {

// One record for each vkCreateImage call that createImage passed on, holding what the caller asked
// for. A call made to fail returns before anything is recorded.
struct ImageCall {
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkSharingMode sharing = VK_SHARING_MODE_EXCLUSIVE;
    // Stays empty unless the caller asked for concurrent sharing.
    std::vector<std::uint32_t> families;
    bool externalMemory = false; // a VkExternalMemoryImageCreateInfo for opaque fds
    VkImage image = VK_NULL_HANDLE;
};

// chain lists the structure types in pNext order, so a test can check the order as well as the
// content. An empty chain means plain memory: neither exportable nor dedicated.
struct AllocationCall {
    std::vector<VkStructureType> chain;
    VkImage dedicatedImage = VK_NULL_HANDLE;
    bool exportOpaqueFd = false;
};

// A call made to fail, which, as a driver may, leaves junk in its output handle.
enum class Failing {
    none,
    image,
    // Stops image memory and staging buffer memory alike, since both come from vkAllocateMemory.
    memory,
    view,
    buffer,
};

// The wrappers need plain function pointers, so the capture lives here; one test at a time.
PFN_vkCreateImage realCreateImage = nullptr;
PFN_vkAllocateMemory realAllocateMemory = nullptr;
PFN_vkCreateImageView realCreateImageView = nullptr;
PFN_vkCreateBuffer realCreateBuffer = nullptr;
// Both lists keep growing across contexts, so a test clears them before the step whose calls it
// wants to count or index.
std::vector<ImageCall> imageCalls;
std::vector<AllocationCall> allocationCalls;
Failing failing = Failing::none;

// The junk is not null, so cleanup code that only compares the handle with VK_NULL_HANDLE would
// take it for a real object and destroy it.
template <typename Handle>
VkResult failWithJunk(Handle* handle) {
    *handle = reinterpret_cast<Handle>(std::uintptr_t{0xdead0000});
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// Records the request as the engine made it, then forwards an altered copy. The tests therefore
// judge the engine's own create info, not what lavapipe received.
VKAPI_ATTR VkResult VKAPI_CALL createImage(VkDevice device,
                                           const VkImageCreateInfo* info,
                                           const VkAllocationCallbacks* allocator,
                                           VkImage* image) {
    if (failing == Failing::image)
        return failWithJunk(image);
    ImageCall call;
    call.format = info->format;
    call.sharing = info->sharingMode;
    // Vulkan ignores the family pointer and count for exclusive images, so they may hold anything
    // and are read only for concurrent ones.
    if (info->sharingMode == VK_SHARING_MODE_CONCURRENT)
        call.families.assign(info->pQueueFamilyIndices,
                             info->pQueueFamilyIndices + info->queueFamilyIndexCount);
    // Every structure in a pNext chain starts with sType and pNext, so the chain can be walked
    // through the base type and cast once sType is known. The handle type must be exactly opaque
    // fd: a mask with further bits leaves the flag false.
    for (auto* next = static_cast<const VkBaseInStructure*>(info->pNext); next;
         next = next->pNext) {
        if (next->sType == VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO)
            call.externalMemory =
                reinterpret_cast<const VkExternalMemoryImageCreateInfo*>(next)->handleTypes ==
                VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    }
    // lavapipe has one queue family: a second one exists only in the test's claim, so the real
    // image is made exclusive.
    VkImageCreateInfo forwarded = *info;
    // The copy keeps the caller's pNext chain, so a request for external memory still reaches the
    // driver; only the sharing fields change.
    forwarded.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    forwarded.queueFamilyIndexCount = 0;
    forwarded.pQueueFamilyIndices = nullptr;
    const VkResult result = realCreateImage(device, &forwarded, allocator, image);
    call.image = *image;
    imageCalls.push_back(call);
    return result;
}

// Unlike createImage, this forwards the caller's info untouched, so memory asked to be exportable
// really is, and a test can export it.
VKAPI_ATTR VkResult VKAPI_CALL allocateMemory(VkDevice device,
                                              const VkMemoryAllocateInfo* info,
                                              const VkAllocationCallbacks* allocator,
                                              VkDeviceMemory* memory) {
    if (failing == Failing::memory)
        return failWithJunk(memory);
    AllocationCall call;
    for (auto* next = static_cast<const VkBaseInStructure*>(info->pNext); next;
         next = next->pNext) {
        call.chain.push_back(next->sType);
        if (next->sType == VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO)
            call.dedicatedImage =
                reinterpret_cast<const VkMemoryDedicatedAllocateInfo*>(next)->image;
        if (next->sType == VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO)
            call.exportOpaqueFd =
                reinterpret_cast<const VkExportMemoryAllocateInfo*>(next)->handleTypes ==
                VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    }
    allocationCalls.push_back(call);
    return realAllocateMemory(device, info, allocator, memory);
}

VKAPI_ATTR VkResult VKAPI_CALL createImageView(VkDevice device,
                                               const VkImageViewCreateInfo* info,
                                               const VkAllocationCallbacks* allocator,
                                               VkImageView* view) {
    if (failing == Failing::view)
        return failWithJunk(view);
    return realCreateImageView(device, info, allocator, view);
}

VKAPI_ATTR VkResult VKAPI_CALL createBuffer(VkDevice device,
                                            const VkBufferCreateInfo* info,
                                            const VkAllocationCallbacks* allocator,
                                            VkBuffer* buffer) {
    if (failing == Failing::buffer)
        return failWithJunk(buffer);
    return realCreateBuffer(device, info, allocator, buffer);
}

class ImageTest : public EngineTest {
protected:
    // Swaps four entries of the device's function table for the wrappers above. The real pointers
    // must be saved before the entries are overwritten; otherwise a wrapper would find itself in
    // its real pointer and call itself without end.
    void SetUp() override {
        EngineTest::SetUp();
        imageCalls.clear();
        allocationCalls.clear();
        failing = Failing::none;
        // A reference, not a copy: the engine has to see the changed entries in the device's own
        // table.
        fg::DeviceFunctions& vk = device->deviceFunctions;
        realCreateImage = vk.vkCreateImage;
        realAllocateMemory = vk.vkAllocateMemory;
        realCreateImageView = vk.vkCreateImageView;
        realCreateBuffer = vk.vkCreateBuffer;
        vk.vkCreateImage = createImage;
        vk.vkAllocateMemory = allocateMemory;
        vk.vkCreateImageView = createImageView;
        vk.vkCreateBuffer = createBuffer;
    }

    // The real functions go back before the base class tears down, so no wrapper is left in the
    // table at that point.
    void TearDown() override {
        fg::DeviceFunctions& vk = device->deviceFunctions;
        vk.vkCreateImage = realCreateImage;
        vk.vkAllocateMemory = realAllocateMemory;
        vk.vkCreateImageView = realCreateImageView;
        vk.vkCreateBuffer = realCreateBuffer;
        EngineTest::TearDown();
    }

    // Removes flags from every memory type; restored by the caller.
    void withoutMemoryFlags(VkMemoryPropertyFlags flags) {
        // There is one saved copy, so a second call before restoreMemoryFlags would overwrite the
        // original flags with the stripped ones.
        saved = device->memoryProperties;
        // The types keep their count and indices and lose only the given bits, so a search still
        // visits them all but finds none with the missing flag.
        for (std::uint32_t i = 0; i < device->memoryProperties.memoryTypeCount; ++i)
            device->memoryProperties.memoryTypes[i].propertyFlags &= ~flags;
    }

    void restoreMemoryFlags() { device->memoryProperties = saved; }

    VkPhysicalDeviceMemoryProperties saved = {};
};

TEST_F(ImageTest, ExportableImagesGetDedicatedExportableMemoryAndOthersPlainMemory) {
    // A whole exportable context also needs exportable semaphores, which lavapipe lacks, so the
    // exportable image is made on its own.
    fg::Context context(*device, {64, 64}, 2, 1.0f, false, false, VK_FORMAT_R8G8B8A8_UNORM);
    // One recorded call per image the context holds also shows that the wrappers saw all of its
    // image creation.
    ASSERT_EQ(imageCalls.size(), fg::ContextTestAccess::images(context).size());
    for (const ImageCall& call : imageCalls)
        EXPECT_FALSE(call.externalMemory);
    for (const AllocationCall& call : allocationCalls)
        EXPECT_TRUE(call.chain.empty());

    // Dropping the context's own calls makes index 0 below the exportable image.
    imageCalls.clear();
    allocationCalls.clear();
    const fg::Image* image =
        fg::ContextTestAccess::createImage(context, {64, 64}, VK_FORMAT_R8G8B8A8_UNORM, true);
    ASSERT_EQ(imageCalls.size(), 1u);
    ASSERT_EQ(allocationCalls.size(), 1u);
    EXPECT_TRUE(imageCalls[0].externalMemory);
    // The vectors are compared element by element, so export must come before dedicated in the
    // chain, with nothing else present.
    EXPECT_EQ(allocationCalls[0].chain,
              (std::vector<VkStructureType>{VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO,
                                            VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO}));
    EXPECT_TRUE(allocationCalls[0].exportOpaqueFd);
    EXPECT_EQ(allocationCalls[0].dedicatedImage, image->image);
    // The new image is appended to the context's list, which owns it; the returned pointer is only
    // borrowed.
    EXPECT_EQ(fg::ContextTestAccess::images(context).back().get(), image);

    // The memory really can be exported.
    ASSERT_NE(device->deviceFunctions.vkGetMemoryFdKHR, nullptr);
    const VkMemoryGetFdInfoKHR info{
        .sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR,
        .memory = image->memory,
        .handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT,
    };
    // Starts negative so that a failed call that writes nothing is not mistaken for a descriptor.
    // A successful export hands the descriptor to the caller, hence the close below.
    int fd = -1;
    EXPECT_EQ(device->deviceFunctions.vkGetMemoryFdKHR(device->device, &info, &fd), VK_SUCCESS);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
}

TEST_F(ImageTest, FrameImagesAreConcurrentOnlyWithASeparatePresentFamily) {
    struct Case {
        const char* name;
        bool presentEnabled;
        std::uint32_t presentFamily;
        bool concurrent;
    };

    const std::uint32_t compute = device->queueFamily;
    // The first case names a different present family but has presentation switched off, so the
    // family alone must not make an image concurrent.
    const Case cases[] = {
        {"no presentation", false, compute + 1, false},
        {"presenting from the compute family", true, compute, false},
        {"presenting from another family", true, compute + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must see only its own context's images, or the sharing modes of the case
        // before would be checked again.
        imageCalls.clear();
        device->presentEnabled = c.presentEnabled;
        device->presentFamily = c.presentFamily;
        {
            // The inner block destroys the context before the device's presentation fields are
            // reset below, so it lives entirely under the case's settings.
            fg::Context context(*device, {64, 64}, 1, 1.0f, false, false, VK_FORMAT_R8G8B8A8_UNORM);
            for (const ImageCall& call : imageCalls) {
                // Frame images are recognised by the format given to the context. Images in other
                // formats must stay exclusive even when the present family differs.
                const bool frameFormat = call.format == VK_FORMAT_R8G8B8A8_UNORM;
                EXPECT_EQ(call.sharing, c.concurrent && frameFormat ? VK_SHARING_MODE_CONCURRENT
                                                                    : VK_SHARING_MODE_EXCLUSIVE)
                    << call.format;
                if (call.sharing == VK_SHARING_MODE_CONCURRENT) {
                    // The order matters to this comparison: the compute family first, then the
                    // present family.
                    EXPECT_EQ(call.families, (std::vector<std::uint32_t>{compute, compute + 1}));
                }
            }
        }
        device->presentEnabled = false;
        device->presentFamily = compute;
    }
}

TEST_F(ImageTest, NoFittingMemoryTypeFailsAndLeavesNothingBehind) {
    fg::Context context(*device, {64, 64}, 1, 1.0f, false, false, VK_FORMAT_R8G8B8A8_UNORM);
    // The count before the failures is the reference: a failed creation must not leave a half-made
    // entry in the context's list.
    const std::size_t images = fg::ContextTestAccess::images(context).size();

    // Stripped after the context is built, since its own images need device-local memory too.
    withoutMemoryFlags(VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    try {
        fg::ContextTestAccess::createInternalImage(context, {16, 16}, VK_FORMAT_R8_UNORM);
        ADD_FAILURE() << "image made without device-local memory";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no suitable memory type");
    }
    // Placed after the try block so that it runs whether creation threw the expected error or
    // wrongly succeeded.
    restoreMemoryFlags();
    EXPECT_EQ(fg::ContextTestAccess::images(context).size(), images);

    withoutMemoryFlags(VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    fg::StagingBuffer staging;
    try {
        staging.create(*device, 64 * 64 * 4);
        ADD_FAILURE() << "staging buffer made without host-coherent memory";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no suitable memory type");
    }
    restoreMemoryFlags();
    // Null handles after the failure mean the same object can be used again, which the next create
    // relies on.
    EXPECT_EQ(staging.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(staging.memory, VK_NULL_HANDLE);

    // A working one maps the whole allocation.
    staging.create(*device, 64 * 64 * 4);
    ASSERT_NE(staging.mapped, nullptr);
    // Touches the last of 64 * 64 * 4 = 16384 bytes, index 16383, so a mapping that is too short
    // would show. volatile keeps the compiler from dropping a write nobody reads.
    static_cast<volatile std::uint8_t*>(staging.mapped)[64 * 64 * 4 - 1] = 1;
    staging.destroy();
    staging.destroy(); // harmless once done
}

// Only handles from calls that succeeded may be released: destroying the junk a failed call
// left behind is an invalid handle to the validation layer (and a crash on some drivers).
TEST_F(ImageTest, AFailedCallsOutputHandleIsNeverReleased) {
    // Built while failing is still none, so its images are real and only the calls made in the
    // loop fail.
    fg::Context context(*device, {64, 64}, 1, 1.0f, false, false, VK_FORMAT_R8G8B8A8_UNORM);
    const std::size_t images = fg::ContextTestAccess::images(context).size();

    struct Case {
        Failing call;
        bool staging;
        const char* error;
    };

    // The -2 in each text is the value of VK_ERROR_OUT_OF_DEVICE_MEMORY, which failWithJunk
    // returns. Memory appears twice because images and staging buffers word the error differently.
    const Case cases[] = {
        {Failing::image, false, "image (VkResult -2)"},
        {Failing::memory, false, "image memory (VkResult -2)"},
        {Failing::view, false, "image view (VkResult -2)"},
        {Failing::buffer, true, "staging buffer (VkResult -2)"},
        {Failing::memory, true, "staging memory (VkResult -2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        failing = c.call;
        fg::StagingBuffer staging;
        try {
            if (c.staging)
                staging.create(*device, 64 * 64 * 4);
            else
                fg::ContextTestAccess::createInternalImage(context, {16, 16}, VK_FORMAT_R8_UNORM);
            ADD_FAILURE() << "the call did not fail";
        } catch (const fg::VulkanError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        // Switched off again so that whatever runs after the case, up to the next one, reaches the
        // real functions.
        failing = Failing::none;
        EXPECT_EQ(fg::ContextTestAccess::images(context).size(), images);
    }
}

} // namespace
} // namespace corvane::test
