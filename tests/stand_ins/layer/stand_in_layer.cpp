// Test stand-in for the frame-generation layer: a pass-through implicit Vulkan layer that
// speaks only the file protocol the control programs rely on. It finds the runtime directory
// with its own copy of the rule, writes <pid>.status, and follows <pid>.cmd. It generates no
// frames. Deliberately shares no code with corvane_control, so a drift between the two shows.

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

// ---------------------------------------------------------------------------------------------
// Runtime directory and files

std::string envValue(const char* name) {
    // Unset and empty variables look the same to callers, so both fall through to the next rule or
    // default.
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Uses lstat so that a symbolic link is judged as a link and refused, even if it points to a
// suitable directory. Any permission bit for group or others also fails: 0700 passes, while 0750
// leaves 050 after the mask.
bool privateDir(const std::string& dir) {
    struct stat st {};

    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

// Missing parents get the default mode (0777 less the umask), as the control library's do;
// the directory itself is tightened to 0700 afterwards either way.
void makeParents(const std::string& dir) {
    // The search starts at 1 to skip the leading slash. For /home/u/.cache/corvane/run it tries
    // /home, /home/u, /home/u/.cache and /home/u/.cache/corvane, then the full path. Results are
    // ignored because existing directories fail harmlessly with EEXIST, and the caller checks the
    // final one.
    for (std::size_t slash = dir.find('/', 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1))
        ::mkdir(dir.substr(0, slash).c_str(), 0777);
    ::mkdir(dir.c_str(), 0700);
}

// Same rule as the control programs: the variable, a private /tmp/corvane-<uid>, a private
// $HOME/.cache/corvane/run; empty when none is usable.
std::string findRuntimeDir() {
    // A directory named by the variable is taken as given and is not created here. If it does not
    // exist, replaceFile cannot open its temporary file and returns quietly.
    std::string dir = envValue("CORVANE_RUNTIME_DIR");
    if (!dir.empty())
        return dir;
    // The user id keeps users apart in the shared /tmp. The result of mkdir does not matter, since
    // privateDir judges whatever is there afterwards.
    dir = "/tmp/corvane-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    if (privateDir(dir))
        return dir;
    std::string home = envValue("HOME");
    if (home.empty())
        home = "/tmp";
    dir = home + "/.cache/corvane/run";
    makeParents(dir);

    struct stat st {};

    // The directory may already exist with a wider mode, so it is tightened before the check
    // below. chmod follows symbolic links, which is why the lstat test for a real directory of
    // this user comes first.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
        ::chmod(dir.c_str(), 0700);
    if (privateDir(dir))
        return dir;
    return "";
}

// Continues after short writes and retries when a signal interrupts. Empty text succeeds without a
// call to write.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Readers must never see half a status file.
void replaceFile(const std::string& path, const std::string& text) {
    // The temporary file lies in the same directory, so rename stays within one filesystem and
    // swaps the new file in atomically.
    const std::string temp = path + ".tmp";
    ::unlink(temp.c_str());
    // O_EXCL only succeeds if this call creates the file, so a leftover or a link at that name is
    // never written through. The unlink above clears the leftover of an interrupted run.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const bool ok = writeAll(fd, text);
    ::close(fd);
    // On failure the previous status file stays in place and only the temporary one is removed.
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0)
        ::unlink(temp.c_str());
}

// Gives nullopt when the file cannot be opened or read or is not a small regular file; an existing
// empty file gives an empty string. O_NONBLOCK keeps the open from hanging on a FIFO, which the
// check for a regular file then rejects.
std::optional<std::string> readSmallFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;

    struct stat st {};

    std::optional<std::string> text;
    // The size limit equals the buffer size, so a single read is enough for an accepted file.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 4096) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n >= 0)
            text = std::string(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Matches the key only at the start of a line, and the first match wins. In
// "active=1\nprofile=auto" the key profile is found at offset 9, and the text from 17 up to the
// end at 21 gives "auto". A missing key and an empty value both give an empty string.
std::string lineValue(const std::string& text, const std::string& key) {
    const std::string prefix = key + "=";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, prefix.size(), prefix) == 0)
            return text.substr(start + prefix.size(), end - start - prefix.size());
        start = end + 1;
    }
    return "";
}

// readlink does not terminate its result, so the returned length sets the end of the string.
// /usr/bin/demo becomes demo; without a slash, npos + 1 wraps to 0 and the whole path is kept.
std::string programName() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return "unknown";
    const std::string path(buffer, static_cast<std::size_t>(n));
    return path.substr(path.rfind('/') + 1);
}

// ---------------------------------------------------------------------------------------------
// The hook: status file and command polling, alive while at least one instance exists

class Hook {
public:
    // Covers a process that exits without destroying its last instance: destroying a std::thread
    // that is still joinable would terminate the program.
    ~Hook() { stop(); }

    // Called for every created instance; a joinable worker means that the hook already runs. If no
    // directory is found, no worker starts and the next instance tries again. The lock is held
    // throughout, so the new thread cannot touch the fields before they are all set.
    void start() {
        std::lock_guard<std::mutex> lock(mutex);
        if (worker.joinable())
            return;
        dir = findRuntimeDir();
        if (dir.empty())
            return;
        const std::string pid = std::to_string(::getpid());
        statusFile = dir + "/" + pid + ".status";
        commandFile = dir + "/" + pid + ".cmd";
        process = programName();
        // Started through the launch option: on from the first frame.
        active = envValue("CORVANE") == "1";
        profile = envValue("CORVANE_PROFILE");
        if (profile.empty())
            profile = "auto";
        // Polling before the first write lets a waiting command override the environment's values,
        // and the first status already shows the outcome.
        pollCommand();
        writeStatus();
        // stop leaves this true, so without the reset a worker started for a later instance would
        // end at once.
        quit = false;
        worker = std::thread([this] { run(); });
    }

    // The flag changes under the lock so that the worker cannot miss the wake-up between testing
    // it and going to sleep. Calling this again, or without a running worker, does no harm.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        wake.notify_all();
        // The join happens outside the lock, because the worker must take the mutex again to leave
        // its wait.
        if (worker.joinable())
            worker.join();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        // The wait returns false after 20 ms without a quit, which runs one poll, and true as soon
        // as quit is set, which ends the loop. The mutex is free only during the wait.
        while (!wake.wait_for(lock, std::chrono::milliseconds(20), [this] { return quit; })) {
            // The status is rewritten only after an accepted command, so its updated time marks
            // the last change and is not a heartbeat.
            if (pollCommand())
                writeStatus();
        }
    }

    // Acts on a command only when its sequence number is new.
    bool pollCommand() {
        const std::optional<std::string> text = readSmallFile(commandFile);
        if (!text)
            return false;
        const std::string sequenceText = lineValue(*text, "sequence");
        if (sequenceText.empty())
            return false;
        // Text that is not a number reads as 0, which still counts as a sequence number.
        const std::uint64_t sequence = std::strtoull(sequenceText.c_str(), nullptr, 10);
        // Only equality is tested: after 7, another 7 is ignored, while 8 or 3 is acted on. The
        // optional lets a first command numbered 0 through.
        if (seen && *seen == sequence)
            return false;
        seen = sequence;
        // Each accepted command replaces both values; without an active line the state becomes
        // off, and without a profile line the profile becomes empty.
        active = lineValue(*text, "active") == "1";
        profile = lineValue(*text, "profile");
        return true;
    }

    void writeStatus() {
        std::string text;
        text += "process=" + process + "\n";
        text += std::string("active=") + (active ? "1" : "0") + "\n";
        text += "profile=" + profile + "\n";
        text += "width=0\nheight=0\nfps=0\noutput_fps=0\nnote=\n";
        text += "updated=" + std::to_string(static_cast<long long>(std::time(nullptr))) + "\n";
        replaceFile(statusFile, text);
        // No frames pass through this stand-in, so the rates it logs are always zero.
        if (envValue("CORVANE_LOG") == "1")
            std::fprintf(stderr, "corvane layer: %s fps 0 output_fps 0 active %d\n",
                         process.c_str(), active ? 1 : 0);
    }

    // Held by start and by the worker while they use the state below; stop takes it only to set
    // quit.
    std::mutex mutex;
    std::condition_variable wake;
    std::thread worker;
    bool quit = false;
    std::string dir;
    std::string statusFile;
    std::string commandFile;
    std::string process;
    bool active = false;
    std::string profile;
    std::optional<std::uint64_t> seen;
};

// One hook serves the whole process, however many instances exist; the first creation starts it
// and the last destruction stops it.
Hook hook;

// ---------------------------------------------------------------------------------------------
// Vulkan dispatch

struct InstanceData {
    // Kept because vkCreateDevice is given only a physical device, while finding the next layer's
    // vkCreateDevice takes the instance.
    VkInstance instance;
    PFN_vkGetInstanceProcAddr next;
    PFN_vkDestroyInstance destroy;
};

// The next layer's lookup function and its vkDestroyDevice, fetched at creation so that
// destruction can call down after the entry is gone.
struct DeviceData {
    PFN_vkGetDeviceProcAddr next;
    PFN_vkDestroyDevice destroy;
};

// Guards both maps. It is released before the hook is started or stopped, so stop never waits for
// the worker while other threads are blocked on the tables.
std::mutex tableMutex;
std::map<void*, InstanceData> instances;
std::map<void*, DeviceData> devices;

// Dispatchable handles start with the loader's dispatch table pointer; a physical device
// shares its instance's.
void* dispatchKey(const void* handle) {
    return *static_cast<void* const*>(handle);
}

// Finds the loader's link entry in a pNext chain. The loader may add several structures with the
// same sType, so function must match as well, and it is read only once sType fits. The result is
// not const because each layer has to advance the link.
template <typename Info>
Info* findLinkInfo(const void* chain, VkStructureType type) {
    auto* info = static_cast<Info*>(const_cast<void*>(chain));
    while (info != nullptr && !(info->sType == type && info->function == VK_LAYER_LINK_INFO))
        info = static_cast<Info*>(const_cast<void*>(info->pNext));
    return info;
}

// Declared ahead because the name tables below hand out the addresses of both lookup functions,
// which in turn search those tables.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL layerGetInstanceProcAddr(VkInstance instance,
                                                                  const char* name);
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL layerGetDeviceProcAddr(VkDevice device, const char* name);

VKAPI_ATTR VkResult VKAPI_CALL layerCreateInstance(const VkInstanceCreateInfo* createInfo,
                                                   const VkAllocationCallbacks* allocator,
                                                   VkInstance* instance) {
    auto* link = findLinkInfo<VkLayerInstanceCreateInfo>(
        createInfo->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
    if (link == nullptr || link->u.pLayerInfo == nullptr)
        return VK_ERROR_INITIALIZATION_FAILED;
    // Must be read before the link moves on, since afterwards pLayerInfo describes the next
    // layer's successor.
    const PFN_vkGetInstanceProcAddr next = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    // Every layer finds its own successor through this pointer. Left where it is, the next layer
    // would be told to call itself.
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    // vkCreateInstance is a global command, so it is looked up without an instance.
    const auto create =
        reinterpret_cast<PFN_vkCreateInstance>(next(VK_NULL_HANDLE, "vkCreateInstance"));
    if (create == nullptr)
        return VK_ERROR_INITIALIZATION_FAILED;
    const VkResult result = create(createInfo, allocator, instance);
    if (result != VK_SUCCESS)
        return result;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        instances[dispatchKey(*instance)] = InstanceData{
            *instance,
            next,
            reinterpret_cast<PFN_vkDestroyInstance>(next(*instance, "vkDestroyInstance")),
        };
    }
    // Runs after the table lock is released and only for an instance that really was created.
    hook.start();
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL layerDestroyInstance(VkInstance instance,
                                                const VkAllocationCallbacks* allocator) {
    if (instance == VK_NULL_HANDLE)
        return;
    InstanceData data{};
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        const auto it = instances.find(dispatchKey(instance));
        if (it == instances.end())
            return;
        // Copied because the erase destroys the entry, while its destroy pointer is needed after
        // the lock is gone.
        data = it->second;
        instances.erase(it);
        last = instances.empty();
    }
    // The loader may unload this library right after the last instance goes.
    if (last)
        hook.stop();
    // Comes after stop, so by the time the last instance is destroyed no thread is running this
    // library's code.
    data.destroy(instance, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL layerCreateDevice(VkPhysicalDevice physicalDevice,
                                                 const VkDeviceCreateInfo* createInfo,
                                                 const VkAllocationCallbacks* allocator,
                                                 VkDevice* device) {
    auto* link = findLinkInfo<VkLayerDeviceCreateInfo>(createInfo->pNext,
                                                       VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    if (link == nullptr || link->u.pLayerInfo == nullptr)
        return VK_ERROR_INITIALIZATION_FAILED;
    VkInstance instance = VK_NULL_HANDLE;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        // The physical device shares its instance's dispatch pointer, so its key finds the entry
        // made in layerCreateInstance.
        const auto it = instances.find(dispatchKey(physicalDevice));
        if (it == instances.end())
            return VK_ERROR_INITIALIZATION_FAILED;
        instance = it->second.instance;
    }
    // Both lookup functions have to be taken before the link advances: the instance one finds
    // vkCreateDevice, the device one serves the new device.
    const PFN_vkGetInstanceProcAddr nextInstance = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    const PFN_vkGetDeviceProcAddr nextDevice = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    const auto create =
        reinterpret_cast<PFN_vkCreateDevice>(nextInstance(instance, "vkCreateDevice"));
    if (create == nullptr)
        return VK_ERROR_INITIALIZATION_FAILED;
    const VkResult result = create(physicalDevice, createInfo, allocator, device);
    if (result != VK_SUCCESS)
        return result;
    // Reached only on success, because the handle is read for its key and is not valid after a
    // failed creation.
    std::lock_guard<std::mutex> lock(tableMutex);
    devices[dispatchKey(*device)] = DeviceData{
        nextDevice,
        reinterpret_cast<PFN_vkDestroyDevice>(nextDevice(*device, "vkDestroyDevice")),
    };
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL layerDestroyDevice(VkDevice device,
                                              const VkAllocationCallbacks* allocator) {
    if (device == VK_NULL_HANDLE)
        return;
    DeviceData data{};
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        const auto it = devices.find(dispatchKey(device));
        if (it == devices.end())
            return;
        data = it->second;
        devices.erase(it);
    }
    // Calls down with the lock released, so other threads can use the tables while the driver
    // tears the device down.
    data.destroy(device, allocator);
}

// Names the layer answers itself at instance level; nullptr sends the lookup on to the next layer.
PFN_vkVoidFunction ownInstanceFunction(const char* name) {
    if (std::strcmp(name, "vkGetInstanceProcAddr") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(&layerGetInstanceProcAddr);
    if (std::strcmp(name, "vkCreateInstance") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(&layerCreateInstance);
    if (std::strcmp(name, "vkDestroyInstance") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(&layerDestroyInstance);
    if (std::strcmp(name, "vkCreateDevice") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(&layerCreateDevice);
    return nullptr;
}

PFN_vkVoidFunction ownDeviceFunction(const char* name) {
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(&layerGetDeviceProcAddr);
    if (std::strcmp(name, "vkDestroyDevice") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(&layerDestroyDevice);
    return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL layerGetInstanceProcAddr(VkInstance instance,
                                                                  const char* name) {
    // Own names are answered before the instance is checked, because vkCreateInstance is requested
    // while no instance exists yet.
    if (PFN_vkVoidFunction own = ownInstanceFunction(name))
        return own;
    // Device functions can also be requested through an instance. Passing those on would let
    // vkDestroyDevice bypass this layer and leave a stale entry in devices.
    if (PFN_vkVoidFunction own = ownDeviceFunction(name))
        return own;
    if (instance == VK_NULL_HANDLE)
        return nullptr;
    PFN_vkGetInstanceProcAddr next = nullptr;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        const auto it = instances.find(dispatchKey(instance));
        if (it == instances.end())
            return nullptr;
        // The pointer is copied out so that the call down the chain happens without the lock.
        next = it->second.next;
    }
    return next(instance, name);
}

// Mirrors the instance lookup for devices but offers only the device-level names; everything else
// goes to the next layer recorded for this device.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL layerGetDeviceProcAddr(VkDevice device, const char* name) {
    if (PFN_vkVoidFunction own = ownDeviceFunction(name))
        return own;
    if (device == VK_NULL_HANDLE)
        return nullptr;
    PFN_vkGetDeviceProcAddr next = nullptr;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        const auto it = devices.find(dispatchKey(device));
        if (it == devices.end())
            return nullptr;
        next = it->second.next;
    }
    return next(device, name);
}

} // namespace

// The entry point through which the loader agrees on an interface version and receives the two
// lookup functions; everything else in the layer is reached through those. It needs default
// visibility so that the loader can find it by name.
extern "C" __attribute__((visibility("default"))) VKAPI_ATTR VkResult VKAPI_CALL
vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* version) {
    if (version == nullptr || version->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT)
        return VK_ERROR_INITIALIZATION_FAILED;
    // The field arrives with the highest version the loader supports and leaves with the one
    // chosen here: 5 becomes 2, 2 stays, and 1 is refused because this handshake starts with
    // version 2.
    if (version->loaderLayerInterfaceVersion > 2)
        version->loaderLayerInterfaceVersion = 2;
    if (version->loaderLayerInterfaceVersion < 2)
        return VK_ERROR_INITIALIZATION_FAILED;
    version->pfnGetInstanceProcAddr = &layerGetInstanceProcAddr;
    version->pfnGetDeviceProcAddr = &layerGetDeviceProcAddr;
    // Null tells the loader that this layer intercepts no physical device functions of its own.
    version->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}
