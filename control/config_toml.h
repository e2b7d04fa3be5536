// The TOML side of the configuration: one profile from and to a TOML value. Only the reader,
// the writer and their tests include this (toml11 is slow to compile).
#pragma once

#include "control/config.h"

#include <toml.hpp>

#include <string>
#include <vector>

// The build checks this when it is configured; a toml11 put in its place afterwards stops here
// rather than in the template errors of an interface that changed.
static_assert(TOML11_VERSION_MAJOR == CORVANE_TOML11_MAJOR,
              "this toml11 is not of the major version Corvane needs; it is tested with "
              "toml11 " CORVANE_TOML11_TESTED_VERSION ": run scripts/setup.sh");

namespace corvane {

// A copy of base with every profile key of value applied; keys that are missing, of another
// kind or out of range fall back to base or are clamped. Any kind of value is accepted.
Profile profileFromToml(const toml::value& value, const Profile& base);

// The key as a 64-bit float when value is a table holding it as a float or an integer.
double numberOr(const toml::value& value, const std::string& key, double fallback);

// The strings of value's `match` array, or the whole fallback unless it is an array of strings.
std::vector<std::string> readMatchList(const toml::value& value,
                                       const std::vector<std::string>& fallback);

// The table of one profile in the file's key order; withIdentity puts name and match first.
toml::ordered_value profileToToml(const Profile& profile, bool withIdentity);

} // namespace corvane
