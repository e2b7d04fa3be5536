// A configuration file must never hang or crash a program that reads it: the faults the fuzz
// target found, and a bounded mutation run over the same seeds in every test run.
#include "control/config.h"
#include "tests/control/bounded_run.h"
#include "tests/control/config_test_util.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <toml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Generous for inputs of a few kilobytes on a loaded machine; a hang never ends.
constexpr auto kPerInput = 5000ms;

std::string zeros(int n) {
    return std::string(static_cast<std::size_t>(n), '0');
}

// Each fault found by fuzzing, read as a file would be, and handed to the TOML library
// directly as well: the text checks before parsing hide some of them from the library, whose
// own fixes must hold too.
TEST(ConfigFuzzFindings, EndWithAnErrorOrAValue) {
    struct Case {
        std::string text;
        std::string error; // "" for none; "[error]" for the library's report
        int hook_delay;
    };

    const std::string latin1 = "# Gr\xfc\xdf"
                               "e\n[defaults]\nhdr = true\n";
    const Case cases[] = {
        {"#\xff\n#", "cannot read \"config.toml\": line 1 is not valid UTF-8", 10},
        {latin1, "cannot read \"config.toml\": line 1 is not valid UTF-8", 10},
        {"hook_delay = 5\n\n[defaults]\nname = \"\xc3\x28\"\n",
         "cannot read \"config.toml\": line 4 is not valid UTF-8", 10},
        {"e=[{h=[1]{\"\n{[=", "[error]", 10},
        {"game = [{name = \"a\", match = [\"x\"] {\"\n{[ = ", "[error]", 10},
        {"e=[{h=[1]{\"\n[=", "[error]", 10},
        {"e=[{h=[]{\"\n" + std::string(30, '[') + "=", "[error]", 10},
        {"x = [ a = 1\nhook_delay = 3\n", "[error]", 10},
        {"hook_delay = 0b1" + zeros(62), "", 60},
        {"hook_delay = 0b" + zeros(63), "", 1},
        {"hook_delay = 0b1" + zeros(63), "[error]", 10},
        // Comments hold no control character but tab; a line end may be CRLF.
        {"hook_delay = 5 # \x01\n",
         "cannot read \"config.toml\": line 1 has a control character in a comment", 10},
        {"\n\n# a\rb\nhook_delay = 5\n",
         "cannot read \"config.toml\": line 3 has a control character in a comment", 10},
        {"# \x7f\n", "cannot read \"config.toml\": line 1 has a control character in a comment",
         10},
        {"# tab\there\r\nhook_delay = 5 # caf\xc3\xa9\r\n", "", 5},
        // A '#' inside a string starts no comment.
        {"a = \"#\x01\"\nhook_delay = 5\n", "[error]", 10},
        {"a = \"\\\"# \\u0001\"\nb = '#'\nc = \"\"\"\n# \"\"\"\nhook_delay = 5 # \xe2\x82\xac\n",
         "", 5},
    };

    std::vector<std::string> inputs;
    for (const Case& c : cases)
        inputs.push_back(c.text);
    const auto failure = test::runEachBounded(
        inputs,
        [](const std::string& text) {
            parseConfig(text, "config.toml");
            try {
                (void)toml::try_parse(std::vector<unsigned char>(text.begin(), text.end()),
                                      "config.toml");
            } catch (const std::exception&) {
            }
        },
        kPerInput);
    ASSERT_FALSE(failure) << "\"" << test::escaped(inputs[failure->index]) << "\" "
                          << failure->what;

    for (const Case& c : cases) {
        SCOPED_TRACE(test::escaped(c.text));
        std::string error;
        const Config config = parseConfig(c.text, "config.toml", &error);
        if (c.error == "[error]")
            EXPECT_EQ(error.rfind("[error]", 0), 0u) << error;
        else
            EXPECT_EQ(error, c.error);
        EXPECT_EQ(config.hook_delay, c.hook_delay);
    }
}

TEST(ConfigFuzzFindings, AFileGetsTheSameErrorWithItsPath) {
    test::TempDir dir;
    const std::filesystem::path file = dir / "config.toml";
    test::writeFile(file, "hook_delay = 5\n#\xff\n#");
    std::string error;
    EXPECT_EQ(loadConfig(file, &error), Config());
    EXPECT_EQ(error, "cannot read \"" + file.string() + "\": line 2 is not valid UTF-8");
}

std::vector<std::string> readSeeds() {
    std::vector<std::string> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(CORVANE_CONFIG_SEEDS))
        seeds.push_back(test::readFile(entry.path()));
    std::sort(seeds.begin(), seeds.end()); // directory order is not fixed
    return seeds;
}

// A few stacked edits of one seed: byte changes, TOML punctuation and bad bytes put in, ranges
// removed or repeated, pieces of other seeds spliced in. Only the engine's raw output is used,
// which the standard fixes, so every platform makes the same inputs.
class Mutator {
public:
    Mutator(std::vector<std::string> texts, std::uint32_t seed)
        : seeds(std::move(texts)),
          rng(seed) {}

    std::string next() {
        std::string text = seeds[below(seeds.size())];
        const std::size_t edits = 1 + below(4);
        for (std::size_t k = 0; k < edits; ++k)
            edit(text);
        return text;
    }

private:
    std::size_t below(std::size_t n) { return n == 0 ? 0 : rng() % n; }

    void edit(std::string& text) {
        static const char* const tokens[] = {
            "[",      "]",    "{",          "}",       "=",         "\"",     "'",
            "\"\"\"", "'''",  "#",          "\n",      "\r",        ".",      ",",
            "\\",     "\xff", "\x01",       "0b1",     "0x",        "inf",    "nan",
            "1e9",    "-",    "[[game]]\n", "name = ", "match = [", "{ a = ", "\\u",
        };
        const std::size_t at = below(text.size() + 1);
        switch (below(6)) {
        case 0:
            if (!text.empty())
                text[below(text.size())] = static_cast<char>(below(256));
            break;
        case 1:
            text.insert(at, tokens[below(std::size(tokens))]);
            break;
        case 2:
            text.erase(at, 1 + below(8));
            break;
        case 3:
            if (!text.empty()) {
                const std::size_t from = below(text.size());
                text.insert(at, text.substr(from, 1 + below(16)));
            }
            break;
        case 4: {
            const std::string& other = seeds[below(seeds.size())];
            if (!other.empty())
                text.insert(at, other.substr(below(other.size()), 1 + below(64)));
            break;
        }
        default:
            text.resize(at);
            break;
        }
    }

    std::vector<std::string> seeds;
    std::mt19937 rng;
};

// What the fuzz target checks for each input, here on a fixed set.
void readAndRewrite(const std::string& text) {
    std::string error;
    const Config config = parseConfig(text, "config.toml", &error);
    if (!error.empty())
        return;
    // Whatever the reader accepts, the writer must write as a file the reader accepts again.
    std::string again;
    parseConfig(formatConfig(config), "config.toml", &again);
    if (!again.empty())
        std::abort();
}

TEST(ConfigMutations, NoInputHangsOrCrashesTheReader) {
    const std::vector<std::string> seeds = readSeeds();
    ASSERT_GE(seeds.size(), 2u);
    Mutator mutator(seeds, 20261226);
    std::vector<std::string> inputs = seeds;
    for (int k = 0; k < 3000; ++k)
        inputs.push_back(mutator.next());
    const auto failure = test::runEachBounded(inputs, readAndRewrite, kPerInput);
    ASSERT_FALSE(failure) << "input " << failure->index << " \""
                          << test::escaped(inputs[failure->index]) << "\" " << failure->what;
}

} // namespace
} // namespace corvane
