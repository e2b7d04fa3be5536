#include "control/config.h"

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

bool equalButName(const Profile& a, const Profile& b) {
    Profile renamed = a;
    renamed.name = b.name;
    return renamed == b;
}

// For each edited game profile, the base profile it was edited from; none for a new one. The
// pages only append, delete and change profiles in place, so a profile keeps its name unless it
// was renamed, and its place among the others in any case: a renamed one is looked for between
// the base profiles of its named neighbours, one that differs only by its name first.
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
        std::optional<std::size_t> chosen;
        for (std::size_t j = from; j < to; ++j) {
            if (taken[j])
                continue;
            if (!chosen ||
                (equalButName(base[j], edited[i]) && !equalButName(base[*chosen], edited[i])))
                chosen = j;
        }
        if (chosen) {
            taken[*chosen] = true;
            origin[i] = chosen;
            from = *chosen + 1;
        }
    }
    return origin;
}

} // namespace

Config mergeConfigEdits(const Config& base, const Config& edited, const Config& current) {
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
    std::vector<Profile> appended;
    for (std::size_t i = 0; i < edited.games.size(); ++i) {
        const Profile& profile = edited.games[i];
        if (!origin[i]) {
            appended.push_back(profile);
            continue;
        }
        const std::size_t j = *origin[i];
        kept[j] = true;
        if (inCurrent[j])
            merged.games[*inCurrent[j]] =
                mergeProfile(base.games[j], profile, current.games[*inCurrent[j]]);
        else if (!(profile == base.games[j]))
            appended.push_back(profile); // gone from the file, but edited here: kept
    }

    // Profiles deleted here go from the file too; the rest of the file stays in its order.
    std::vector<bool> deleted(current.games.size(), false);
    for (std::size_t j = 0; j < base.games.size(); ++j) {
        if (!kept[j] && inCurrent[j])
            deleted[*inCurrent[j]] = true;
    }
    std::vector<Profile> games;
    for (std::size_t k = 0; k < merged.games.size(); ++k) {
        if (!deleted[k])
            games.push_back(std::move(merged.games[k]));
    }
    for (Profile& profile : appended)
        games.push_back(std::move(profile));
    merged.games = std::move(games);
    return merged;
}

} // namespace corvane
