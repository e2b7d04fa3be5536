// `corvane-cli profiles`: the configuration file's path and one line per profile.
#pragma once

#include "control/config.h"

#include <string>

namespace corvane {

int profilesCommand();

// One profile as one line, line break included.
std::string profileLine(const Profile& profile);

// Writes profileLine to standard output.
void printProfileLine(const Profile& profile);

} // namespace corvane
