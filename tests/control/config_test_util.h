// Shared by the configuration tests: readable failure output for Config and Profile.
#pragma once

#include "control/config.h"

#include <ostream>

namespace corvane {

inline void PrintTo(const Config& config, std::ostream* os) {
    *os << "\n" << formatConfig(config);
}

inline void PrintTo(const Profile& profile, std::ostream* os) {
    Config holder;
    holder.games.push_back(profile);
    *os << "\n" << formatConfig(holder);
}

} // namespace corvane
