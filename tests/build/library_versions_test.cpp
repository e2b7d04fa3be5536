// The configuration reads the versions of Dear ImGui and toml11 from their headers: one too old
// to build with stops it, naming the version found and the one tested; another version than
// the tested one is warned about the same way.

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::test {
namespace {

struct Library {
    std::string imguiHeader;  // the version lines of imgui.h
    std::string tomlVersions; // the version lines of toml11/version.hpp
};

std::string imguiLines(const std::string& version, const std::string& number) {
    return "#define IMGUI_VERSION       \"" + version + "\"\n#define IMGUI_VERSION_NUM   " +
           number + "\n";
}

std::string tomlLines(int major, int minor, int patch) {
    return "#define TOML11_VERSION_MAJOR " + std::to_string(major) +
           "\n#define TOML11_VERSION_MINOR " + std::to_string(minor) +
           "\n#define TOML11_VERSION_PATCH " + std::to_string(patch) + "\n";
}

// CMake wraps its messages at word boundaries: every run of spaces and line ends becomes one
// space.
std::string oneLine(const std::string& text) {
    std::string line;
    for (const char ch : text) {
        const bool space = ch == ' ' || ch == '\n';
        if (!space)
            line += ch;
        else if (!line.empty() && line.back() != ' ')
            line += ' ';
    }
    return line;
}

TEST(LibraryVersions, TooOldStopsAndUntestedWarnsNamingBothVersions) {
    struct Case {
        const char* what;
        Library library;
        int status;
        std::vector<std::string> said; // each in the output
        bool warned;
    };

    const std::string tested = imguiLines("1.92.2b", "19222");
    const std::string testedToml = tomlLines(4, 4, 0);
    const Case cases[] = {
        {"the tested versions",
         {tested, testedToml},
         0,
         {"Dear ImGui 1.92.2b, toml11 4.4.0"},
         false},
        {"a newer Dear ImGui",
         {imguiLines("1.92.5", "19250"), testedToml},
         0,
         {"Dear ImGui 1.92.5", "tested with (1.92.2b)"},
         true},
        {"a Dear ImGui older than the backends' own font texture",
         {imguiLines("1.90.1", "19010"), testedToml},
         1,
         {"Dear ImGui 1.90.1", "older than 1.92.0", "tested with 1.92.2b"},
         false},
        {"an imgui.h without its version",
         {"#define IMGUI_API\n", testedToml},
         1,
         {"cannot read the version of Dear ImGui", "tested with 1.92.2b"},
         false},
        {"another toml11 4", {tested, tomlLines(4, 3, 0)}, 0, {"toml11 4.3.0", "(4.4.0)"}, true},
        {"toml11 of another major version",
         {tested, tomlLines(5, 0, 0)},
         1,
         {"toml11 5.0.0", "needs toml11 4", "tested with 4.4.0"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::filesystem::create_directories(dir / "imgui");
        std::filesystem::create_directories(dir / "toml/toml11");
        writeFile(dir / "imgui/imgui.h", c.library.imguiHeader);
        writeFile(dir / "toml/toml11/version.hpp", c.library.tomlVersions);
        const ProcessResult run =
            runCapture({CORVANE_CMAKE_COMMAND, "-DCORVANE_IMGUI_DIR=" + (dir / "imgui").string(),
                        "-DCORVANE_TOML11_INCLUDE_DIR=" + (dir / "toml").string(), "-P",
                        CORVANE_LIBRARY_VERSIONS_SCRIPT});
        const std::string output = oneLine(run.out + run.err);
        EXPECT_EQ(run.status, c.status) << output;
        for (const std::string& text : c.said)
            EXPECT_NE(output.find(text), std::string::npos) << "no \"" << text << "\" in\n"
                                                            << output;
        EXPECT_EQ(output.find("CMake Warning") != std::string::npos, c.warned) << output;
    }
}

} // namespace
} // namespace corvane::test
