#include "control/config.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace corvane {

namespace {

template <typename T>
void takeEdit(T& into, const T& base, const T& edited) {
    if (!(edited == base))
        into = edited;
}

template <typename... Members>
void takeEdits(Profile& into, const Profile& base, const Profile& edited, Members... members) {
    (takeEdit(into.*members, base.*members, edited.*members), ...);
}

// Every field of Profile: a field added there and not here would lose this window's edits of it.
Profile mergeProfile(const Profile& base, const Profile& edited, Profile current) {
    takeEdits(current, base, edited, &Profile::name, &Profile::match, &Profile::frame_gen,
              &Profile::multiplier, &Profile::flow_scale, &Profile::performance_mode, &Profile::hdr,
              &Profile::present_mode, &Profile::adaptive, &Profile::max_multiplier,
              &Profile::min_base_fps, &Profile::frame_gen_gpu, &Profile::display_on_frame_gen_gpu,
              &Profile::scaling, &Profile::render_scale, &Profile::sharpness,
              &Profile::fullscreen_on_hook);
    return current;
}

// The first profile of list with this name that is not taken yet, which it then takes.
std::optional<std::size_t>
takeByName(const std::vector<Profile>& list, std::vector<bool>& taken, const std::string& name) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!taken[i] && list[i].name == name) {
            taken[i] = true;
            return i;
        }
    }
    return std::nullopt;
}

// For each edited game profile, the base profile it was edited from; none for a new one. The
// pages only append, delete and change profiles in place, so a profile keeps its name unless it
// was renamed, and its place among the others in any case: a renamed one is the first base
// profile not matched yet between the base profiles of its named neighbours. Content plays no
// part: an edit can make a profile equal to another one but for its name.
std::vector<std::optional<std::size_t>> originsOf(const std::vector<Profile>& base,
                                                  const std::vector<Profile>& edited) {
    std::vector<std::optional<std::size_t>> origin(edited.size());
    std::vector<bool> taken(base.size(), false);
    for (std::size_t i = 0; i < edited.size(); ++i)
        origin[i] = takeByName(base, taken, edited[i].name);
    std::size_t from = 0; // just past the base profile of the last named one
    for (std::size_t i = 0; i < edited.size(); ++i) {
        if (origin[i]) {
            from = *origin[i] + 1;
            continue;
        }
        std::size_t to = base.size();
        for (std::size_t k = i + 1; k < edited.size(); ++k) {
            if (origin[k] && *origin[k] >= from) {
                to = *origin[k];
                break;
            }
        }
        for (std::size_t j = from; j < to; ++j) {
            if (!taken[j]) {
                taken[j] = true;
                origin[i] = j;
                from = j + 1;
                break;
            }
        }
    }
    return origin;
}

std::size_t countNamed(const std::vector<Profile>& list, const std::string& name) {
    return static_cast<std::size_t>(std::count_if(
        list.begin(), list.end(), [&](const Profile& profile) { return profile.name == name; }));
}

// name + " (2)", " (3)"...: the first that no profile of list has.
std::string freeName(const std::vector<Profile>& list, const std::string& name) {
    for (int n = 2;; ++n) {
        std::string candidate = name + " (" + std::to_string(n) + ")";
        if (countNamed(list, candidate) == 0)
            return candidate;
    }
}

} // namespace

Config mergeConfigEdits(const Config& base,
                        const Config& edited,
                        const Config& current,
                        std::string* note) {
    if (note != nullptr)
        note->clear();
    // Nothing changed on the other side (a touch, or a rewrite of the same text): the window's
    // copy is the result, in its own order.
    if (current == base)
        return edited;
    Config merged = current;
    takeEdit(merged.hook_mode, base.hook_mode, edited.hook_mode);
    takeEdit(merged.hook_delay, base.hook_delay, edited.hook_delay);
    merged.defaults = mergeProfile(base.defaults, edited.defaults, current.defaults);

    // Where each base profile is in the file now, found by the name it had.
    std::vector<bool> takenInCurrent(current.games.size(), false);
    std::vector<std::optional<std::size_t>> inCurrent(base.games.size());
    for (std::size_t j = 0; j < base.games.size(); ++j)
        inCurrent[j] = takeByName(current.games, takenInCurrent, base.games[j].name);

    const std::vector<std::optional<std::size_t>> origin = originsOf(base.games, edited.games);
    std::vector<bool> kept(base.games.size(), false);
    // Profiles the file does not hold (new here, or edited here and gone from the file) go after
    // the profile that comes before them here, or first when none does: the window's order.
    constexpr std::size_t kFirst = static_cast<std::size_t>(-1);
    std::vector<std::vector<Profile>> insertedAfter(current.games.size());
    std::vector<Profile> insertedFirst;
    std::size_t anchor = kFirst;
    std::vector<bool> fromHere(current.games.size(), false);
    for (std::size_t i = 0; i < edited.games.size(); ++i) {
        const Profile& profile = edited.games[i];
        std::optional<std::size_t> at;
        if (origin[i]) {
            const std::size_t j = *origin[i];
            kept[j] = true;
            if (inCurrent[j]) {
                at = inCurrent[j];
                merged.games[*at] = mergeProfile(base.games[j], profile, current.games[*at]);
                fromHere[*at] = true;
            } else if (profile == base.games[j]) {
                continue; // deleted there and not edited here
            }
        }
        if (at) {
            anchor = *at;
            continue;
        }
        (anchor == kFirst ? insertedFirst : insertedAfter[anchor]).push_back(profile);
    }

    // Profiles deleted here go from the file too; the rest of the file stays in its order.
    std::vector<bool> deleted(current.games.size(), false);
    for (std::size_t j = 0; j < base.games.size(); ++j) {
        if (!kept[j] && inCurrent[j])
            deleted[*inCurrent[j]] = true;
    }
    std::vector<Profile> games = std::move(insertedFirst);
    std::vector<bool> isOurs(games.size(), true);
    for (std::size_t k = 0; k < merged.games.size(); ++k) {
        if (!deleted[k]) {
            games.push_back(std::move(merged.games[k]));
            isOurs.push_back(fromHere[k]);
        }
        for (Profile& profile : insertedAfter[k]) {
            games.push_back(std::move(profile));
            isOurs.push_back(true);
        }
    }

    // A name given here (a rename, a new profile) that the other program gave a profile of its
    // own too: this window's profile keeps it, the other one takes the next free name, unless
    // either side already had the name twice.
    for (std::size_t k = 0; k < games.size(); ++k) {
        if (isOurs[k])
            continue;
        const std::string name = games[k].name;
        if (countNamed(games, name) < 2 || countNamed(edited.games, name) > 1 ||
            countNamed(current.games, name) > 1)
            continue;
        const bool clash = std::any_of(games.begin(), games.end(), [&](const Profile& other) {
            return &other != &games[k] && other.name == name && isOurs[&other - games.data()];
        });
        if (!clash)
            continue;
        games[k].name = freeName(games, name);
        if (note != nullptr) {
            if (!note->empty())
                *note += " ";
            *note += "Another program also made a profile named \"" + name +
                     "\"; it is kept as \"" + games[k].name + "\".";
        }
    }
    merged.games = std::move(games);
    return merged;
}

} // namespace corvane
