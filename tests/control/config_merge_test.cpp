// Applying one program's edits to a configuration file that another program changed meanwhile.

#include "control/config.h"
#include "tests/control/config_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {
namespace {

// Fields other than the name and the multiplier keep their Profile defaults, so two profiles made
// here differ in nothing else until a test sets more.
Profile game(const std::string& name, int multiplier = 2) {
    Profile p;
    p.name = name;
    p.multiplier = multiplier;
    return p;
}

// One string per profile, in list order and with duplicates kept, so a single vector comparison
// catches a lost, added, reordered or misnamed profile and a wrong multiplier. Other fields, such
// as hdr and match, do not show here and need a check of their own.
std::vector<std::string> namesOf(const Config& config) {
    std::vector<std::string> names;
    for (const Profile& p : config.games)
        names.push_back(p.name + ":" + std::to_string(p.multiplier));
    return names;
}

// The merge is three-way: a value that differs between base and this window's copy counts as an
// edit and wins, and anything else comes from the file. Deletions follow the same rule: Gamma,
// edited here to 8 and deleted by hand, stays, while Beta, untouched here and deleted by hand,
// goes.
TEST(MergeConfigEdits, TakesEachEditedValueAndKeepsTheRestOfTheFile) {
    Config base;
    // The lambdas below address profiles by position: 0 is Alpha, 1 Beta, 2 Gamma. Beta's
    // different multiplier shows whose settings a renamed profile ended up with.
    base.games = {game("Alpha"), game("Beta", 4), game("Gamma")};

    struct Case {
        const char* name;
        std::function<void(Config&)> edit;   // this window's edits of base
        std::function<void(Config&)> change; // the other program's change of base
        std::vector<std::string> games;      // name:multiplier of the result, in order
        // Cases that leave out the last initializer get this default, which accepts any result, so
        // the games list alone decides them.
        std::function<bool(const Config&)> check = [](const Config&) { return true; };
    };

    const Case cases[] = {
        {"both change different root keys",
         [](Config& c) { c.hook_mode = HookMode::launch; },
         [](Config& c) { c.hook_delay = 30; },
         {"Alpha:2", "Beta:4", "Gamma:2"},
         [](const Config& c) { return c.hook_mode == HookMode::launch && c.hook_delay == 30; }},
        {"the same key: this window's value wins",
         [](Config& c) { c.hook_delay = 5; },
         [](Config& c) { c.hook_delay = 30; },
         {"Alpha:2", "Beta:4", "Gamma:2"},
         [](const Config& c) { return c.hook_delay == 5; }},
        {"different keys of the Default profile",
         [](Config& c) { c.defaults.hdr = true; },
         [](Config& c) { c.defaults.sharpness = 0.25; },
         {"Alpha:2", "Beta:4", "Gamma:2"},
         [](const Config& c) { return c.defaults.hdr && c.defaults.sharpness == 0.25; }},
        {"an edited profile and one added by hand",
         [](Config& c) { c.games[1].multiplier = 5; },
         [](Config& c) { c.games.push_back(game("Delta", 3)); },
         {"Alpha:2", "Beta:5", "Gamma:2", "Delta:3"}},
        {"renamed here, changed by hand: the new name with the hand's value",
         [](Config& c) { c.games[0].name = "Alpha 2"; },
         [](Config& c) { c.games[0].multiplier = 7; },
         {"Alpha 2:7", "Beta:4", "Gamma:2"}},
        {"deleted here while another was changed by hand",
         [](Config& c) { c.games.erase(c.games.begin() + 1); },
         [](Config& c) { c.games[2].multiplier = 5; },
         {"Alpha:2", "Gamma:5"}},
        {"added here and by hand: the file's order first",
         [](Config& c) { c.games.push_back(game("Mine", 6)); },
         [](Config& c) { c.games.insert(c.games.begin(), game("Theirs", 3)); },
         {"Theirs:3", "Alpha:2", "Beta:4", "Gamma:2", "Mine:6"}},
        {"edited here but deleted by hand: the edit is kept",
         [](Config& c) { c.games[2].multiplier = 8; },
         [](Config& c) { c.games.pop_back(); },
         {"Alpha:2", "Beta:4", "Gamma:8"}},
        {"left alone here and deleted by hand: gone",
         [](Config& c) { c.games[0].hdr = true; },
         [](Config& c) { c.games.erase(c.games.begin() + 1); },
         {"Alpha:2", "Gamma:2"},
         [](const Config& c) { return c.games[0].hdr; }},
        {"renamed and another deleted here",
         [](Config& c) {
             c.games.erase(c.games.begin());
             // Erasing Alpha moved Gamma from position 2 to 1. The other program's change still
             // uses position 2, because it works on a copy where nothing was erased; both lambdas
             // mean Gamma.
             c.games[1].name = "Gamma 2";
         },
         [](Config& c) { c.games[2].match = {"gamma.exe"}; },
         {"Beta:4", "Gamma 2:2"},
         [](const Config& c) { return c.games[1].match == std::vector<std::string>{"gamma.exe"}; }},
        {"the first deleted and the second renamed: order decides, as for any rename",
         [](Config& c) {
             c.games.erase(c.games.begin());
             // This is Beta, now first. Alpha and Beta are both missing by name and one new name
             // is there, so Beta 2 is paired with the first missing one, Alpha. It therefore takes
             // the hdr set on Alpha by hand, while its multiplier 4 differs from Alpha's 2 and
             // counts as an edit. Pairing it with Beta would leave hdr off.
             c.games[0].name = "Beta 2";
         },
         [](Config& c) { c.games[0].hdr = true; },
         {"Beta 2:4", "Gamma:2"},
         [](const Config& c) { return c.games[0].hdr; }},
        {"renamed here to a name the other program added: its profile is renamed",
         [](Config& c) { c.games[0].name = "X"; },
         [](Config& c) { c.games.push_back(game("X", 3)); },
         {"X:2", "Beta:4", "Gamma:2", "X (2):3"}},
        {"the same name added on both sides",
         [](Config& c) { c.games.push_back(game("X", 6)); },
         [](Config& c) { c.games.push_back(game("X", 3)); },
         {"Alpha:2", "Beta:4", "Gamma:2", "X:6", "X (2):3"}},
        {"a new profile goes where it was added here, after its neighbour",
         [](Config& c) { c.games.insert(c.games.begin() + 1, game("Mine", 6)); },
         [](Config& c) { c.games[2].multiplier = 9; },
         {"Alpha:2", "Mine:6", "Beta:4", "Gamma:9"}},
        {"an unchanged file: this window's order",
         [](Config& c) { std::swap(c.games[0], c.games[2]); },
         [](Config&) {},
         {"Gamma:2", "Beta:4", "Alpha:2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each side changes its own copy, so base stays intact as the reference for the merge and
        // for the next case.
        Config edited = base;
        c.edit(edited);
        Config current = base;
        c.change(current);
        // The order of the arguments matters: with the last two swapped, the file would win a
        // conflict, and the case with hook_delay 5 here and 30 there would give 30.
        const Config merged = mergeConfigEdits(base, edited, current);
        EXPECT_EQ(namesOf(merged), c.games);
        EXPECT_TRUE(c.check(merged)) << ::testing::PrintToString(merged);
    }
}

// X and its copy differ only by HDR. Here X was renamed Y with HDR turned on (now equal to the
// copy but for the name) and the copy renamed Z; the other program set X's multiplier.
TEST(MergeConfigEdits, RenamesAreMatchedByOrderNotByContent) {
    Config base;
    base.games = {game("X"), game("X (copy)")};
    base.games[1].hdr = true;
    Config edited = base;
    edited.games[0].name = "Y";
    edited.games[0].hdr = true;
    edited.games[1].name = "Z";
    Config current = base;
    current.games[0].multiplier = 5;
    const Config merged = mergeConfigEdits(base, edited, current);
    // By order X becomes Y and takes the file's 5, and the copy becomes Z and keeps 2. Pairing Y
    // with the copy, which it equals in content, would move the 5 to Z.
    EXPECT_EQ(namesOf(merged), (std::vector<std::string>{"Y:5", "Z:2"}));
    // Y has HDR from the edit made here, Z from base, where the copy already had it.
    EXPECT_TRUE(merged.games[0].hdr && merged.games[1].hdr);
}

// Two profiles of one name come out only where a side had them: a name clash made by the merge
// is settled for this window's profile, and the note says what became of the other.
TEST(MergeConfigEdits, ANameClashIsSettledAndTold) {
    Config base;
    base.games = {game("A"), game("B")};
    Config edited = base;
    edited.games[0].name = "X";
    Config current = base;
    current.games.push_back(game("X", 3));
    current.games.push_back(game("X (2)", 4));
    // Starts non-empty, and later holds the first merge's message, so the last check proves that a
    // merge with nothing to tell clears the note.
    std::string note = "stale";
    Config merged = mergeConfigEdits(base, edited, current, &note);
    // A's rename takes X in A's place. The file's X:3 needs another name, and since X (2) is taken
    // by a profile of the file, it becomes X (3) without moving.
    EXPECT_EQ(namesOf(merged), (std::vector<std::string>{"X:2", "B:2", "X (3):3", "X (2):4"}));
    EXPECT_EQ(note, "Another program also made a profile named \"X\"; it is kept as \"X (3)\".");

    // The file held two of that name already: left as they are, with nothing to tell.
    current.games[2].name = "B";
    // This window now also has two profiles named B, the renamed A and the old B. All three come
    // out under that name, the file's extra one still with its multiplier 3.
    edited.games[0].name = "B";
    merged = mergeConfigEdits(base, edited, current, &note);
    EXPECT_EQ(namesOf(merged), (std::vector<std::string>{"B:2", "B:2", "B:3", "X (2):4"}));
    EXPECT_EQ(note, "");
}

// With one side equal to base, the result must be the other side exactly, compared as whole
// configurations rather than by name and multiplier.
TEST(MergeConfigEdits, NoEditsGiveTheFileAndNoChangeGivesTheEdits) {
    Config base;
    base.games = {game("Alpha")};
    Config other = base;
    other.hook_delay = 20;
    // Added before the reference below is taken, since growing the vector could move its elements
    // and leave that reference dangling.
    other.games.push_back(game("Beta", 4));
    // Every field away from its default, so a field the merge forgets shows.
    Profile& changed = other.games[0];
    changed.match = {"alpha.exe"};
    changed.frame_gen = false;
    changed.multiplier = 3;
    changed.flow_scale = 0.5;
    changed.performance_mode = true;
    changed.hdr = true;
    changed.present_mode = PresentMode::mailbox;
    changed.adaptive = true;
    changed.max_multiplier = 4;
    changed.min_base_fps = 30.0;
    changed.frame_gen_gpu = "0123456789abcdef0123456789abcdef";
    changed.display_on_frame_gen_gpu = true;
    changed.scaling = ScalingMode::fsr1;
    changed.render_scale = 0.5;
    changed.sharpness = 0.25;
    changed.fullscreen_on_hook = false;
    // Copying the filled profile puts the same settings through the merge of the Default profile
    // as well as that of a game.
    other.defaults = changed;
    // The copy brought Alpha's name and match list along; the name is replaced here and the list
    // emptied next, so just the settings are shared.
    other.defaults.name = kDefaultProfileName;
    other.defaults.match.clear();
    EXPECT_EQ(mergeConfigEdits(base, base, other), other);
    // Both directions are needed: a merge that starts from the file and forgets to carry over a
    // field passes the check above and fails here, and one that starts from the edits does the
    // reverse.
    EXPECT_EQ(mergeConfigEdits(base, other, base), other);
}

} // namespace
} // namespace corvane
