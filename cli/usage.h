// The usage text of corvane-cli, printed by every usage error of every subcommand.
#pragma once

namespace corvane {

// Printed whole; its column alignment is part of the text.
extern const char* const usageText;

// Writes usageText and a line break to standard output.
void printUsage();

} // namespace corvane
