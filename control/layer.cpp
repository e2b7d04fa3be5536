#include "control/layer.h"

#include "control/atomic_write.h"
#include "control/file_read.h"
#include "control/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>

namespace corvane {

namespace fs = std::filesystem;

namespace {

// A manifest is a few hundred bytes; the cap keeps a huge file in its place from taking the
// memory. Libraries are compared whole, up to a size no layer comes near.
constexpr std::size_t kMaxManifestBytes = 64 * 1024;
constexpr std::size_t kMaxLibraryBytes = std::size_t(256) << 20;

const char* const kSystemManifestDirs[] = {
    "/usr/share/vulkan/implicit_layer.d",
    "/usr/local/share/vulkan/implicit_layer.d",
    "/etc/vulkan/implicit_layer.d",
};

// JSON needs quotes and backslashes escaped; control characters too, or a path holding a line
// feed would make the loader reject the whole manifest. Other bytes go through unchanged.
std::string escapeJson(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// The characters ECMAScript's \s matches in the byte range.
bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The stable copy is replaced through "<copy>.new", created the way the configuration and
// command temporaries are: a stale file or a planted link of that name goes first, the new one
// is created exclusively without following links, and it is flushed before the rename. The copy
// keeps the library's permissions.
std::error_code copyLayerLibrary(const fs::path& library, const fs::path& copy) {
    FileReadResult source = readRegularFile(library, kMaxLibraryBytes);
    if (!source.ok()) {
        const int error = source.failed == FileReadStep::tooLarge     ? EFBIG
                          : source.failed == FileReadStep::notRegular ? EINVAL
                                                                      : source.error;
        return std::error_code(error, std::system_category());
    }
    std::optional<mode_t> mode;

    struct stat st {};

    if (::stat(library.c_str(), &st) == 0)
        mode = st.st_mode & 0777;
    fs::path fresh = copy;
    fresh += ".new";
    // A partly written temporary stays, as before; the next install removes it first.
    return writeFileAtomically(copy, fresh, source.bytes, mode, FailedTemporary::keep).error;
}

} // namespace

fs::path manifestPath() {
    return dataHome() / "vulkan/implicit_layer.d" / kLayerManifestName;
}

fs::path userCopyPath() {
    return dataHome() / "corvane" / "lib" / kLayerLibraryName;
}

std::string readFile(const fs::path& path, std::size_t maxBytes) {
    return readRegularFile(path, maxBytes).bytes;
}

fs::path findLayerLibrary() {
    const fs::path dir = exeDir();
    const fs::path candidates[] = {
        dir / kLayerLibraryName,
        dir / ".." / "lib/x86_64-linux-gnu" / kLayerLibraryName,
        dir / "../lib" / kLayerLibraryName,
        dir / "../lib64" / kLayerLibraryName,
        dir / "../lib/corvane" / kLayerLibraryName,
    };
    for (const fs::path& candidate : candidates) {
        if (!isRegularFile(candidate))
            continue;
        std::error_code ec;
        fs::path canonical = fs::weakly_canonical(candidate, ec);
        if (ec)
            continue;
        return canonical;
    }
    return {};
}

bool isPackaged() {
    return !envPath("APPIMAGE").empty() || !envPath("CORVANE_RUN").empty();
}

std::string manifestText(const fs::path& library, bool clickMode) {
    std::string text;
    text += "{\n";
    text += "  \"file_format_version\": \"1.0.0\",\n";
    text += "  \"layer\": {\n";
    text += "    \"name\": \"VK_LAYER_CORVANE_frame_generation\",\n";
    text += "    \"type\": \"GLOBAL\",\n";
    text += "    \"library_path\": \"" + escapeJson(library.string()) + "\",\n";
    text += "    \"api_version\": \"1.4.0\",\n";
    text += "    \"implementation_version\": \"1\",\n";
    text += "    \"description\": \"Corvane: frame generation and upscaling\",\n";
    if (!clickMode)
        text += "    \"enable_environment\": { \"CORVANE\": \"1\" },\n";
    text += "    \"disable_environment\": { \"DISABLE_CORVANE\": \"1\" }\n";
    text += "  }\n";
    text += "}\n";
    return text;
}

// Matches "library_path"\s*:\s*"([^"]*)" at the first place it can, in one linear pass per
// candidate key; a backtracking regular expression over a large damaged manifest could
// exhaust the stack.
std::string manifestLibraryPath(std::string_view text) {
    constexpr std::string_view key = "\"library_path\"";
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(key, from);
        if (at == std::string_view::npos)
            return "";
        from = at + 1;
        std::size_t pos = at + key.size();
        while (pos < text.size() && isJsonSpace(text[pos]))
            ++pos;
        if (pos >= text.size() || text[pos] != ':')
            continue;
        ++pos;
        while (pos < text.size() && isJsonSpace(text[pos]))
            ++pos;
        if (pos >= text.size() || text[pos] != '"')
            continue;
        ++pos;
        const std::size_t close = text.find('"', pos);
        if (close == std::string_view::npos)
            return ""; // no later key can close either
        return std::string(text.substr(pos, close - pos));
    }
}

LayerStatus queryLayerStatus() {
    LayerStatus status;
    status.manifest = manifestPath();
    status.library = findLayerLibrary();
    status.installed = isRegularFile(status.manifest);
    if (status.installed) {
        const std::string text = readFile(status.manifest, kMaxManifestBytes);
        status.manifest_library = manifestLibraryPath(text);
        status.this_copy =
            !status.library.empty() && status.manifest_library == status.library.string();
        if (isPackaged() && !status.library.empty()) {
            const fs::path copy = userCopyPath();
            std::error_code copyError;
            std::error_code libraryError;
            const auto copySize = fs::file_size(copy, copyError);
            const auto librarySize = fs::file_size(status.library, libraryError);
            status.this_copy =
                status.manifest_library == copy.string() && !copyError && !libraryError &&
                copySize == librarySize &&
                readFile(copy, kMaxLibraryBytes) == readFile(status.library, kMaxLibraryBytes);
        }
        status.click_mode = text.find("enable_environment") == std::string::npos;
    }
    for (const char* dir : kSystemManifestDirs) {
        if (isRegularFile(fs::path(dir) / kLayerManifestName))
            status.system_wide = true;
    }
    return status;
}

bool installLayer(bool clickMode, std::string& error) {
    const fs::path library = findLayerLibrary();
    if (library.empty()) {
        error = std::string("cannot find ") + kLayerLibraryName + " next to " + exeDir().string();
        return false;
    }
    fs::path target = library;
    if (isPackaged()) {
        const fs::path copy = userCopyPath();
        target = copy;
        std::error_code ec;
        fs::create_directories(copy.parent_path(), ec);
        ec = copyLayerLibrary(library, copy);
        if (ec) {
            error = "cannot copy the layer to " + copy.string() + ": " + ec.message();
            return false;
        }
    }
    const fs::path manifest = manifestPath();
    std::error_code ec;
    fs::create_directories(manifest.parent_path(), ec);
    // Rewritten in place: the loader only reads it when a program starts.
    std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
    if (out)
        out << manifestText(target, clickMode);
    if (out)
        out.flush();
    if (!out) {
        error = "cannot write " + manifest.string();
        return false;
    }
    return true;
}

bool uninstallLayer(std::string& error) {
    std::error_code result;
    fs::remove(manifestPath(), result);
    if (isPackaged()) {
        std::error_code ec;
        fs::remove(userCopyPath(), ec);
        // The copy's error wins when both removals fail. A manifest that could not be removed
        // still loads the layer, so its failure is reported even when the copy went away.
        if (ec || !result)
            result = ec;
    }
    if (result) {
        error = result.message();
        return false;
    }
    return true;
}

void refreshPackagedLayer() {
    if (!isPackaged())
        return;
    const LayerStatus status = queryLayerStatus();
    if (status.installed && status.manifest_library == userCopyPath().string() &&
        !status.library.empty() && !status.this_copy) {
        std::string error;
        installLayer(status.click_mode, error);
    }
}

} // namespace corvane
