/*
 * Converts mode values to the words of the configuration file and to display labels, and words
 * back to values, by linear search over two constant tables exposed as spans. The typed helpers
 * cast their enum to its number and go through the generic lookups, so a new mode needs both an
 * enumerator and a row here. A separate predicate compares executable names for profile matching.
 */
#include "control/config.h"

#include "control/proc.h"

#include <array>

namespace corvane {

namespace {

// The first column must equal the numbers of PresentMode, because the lookups compare cast
// enumerators with it.
constexpr std::array<EnumEntry, 4> kPresentModes = {{
    {0, "fifo", "V-Sync (FIFO)"},
    {1, "fifo_relaxed", "Adaptive V-Sync (FIFO relaxed)"},
    {2, "mailbox", "Mailbox (low latency, no tearing)"},
    {3, "immediate", "Immediate (tearing allowed)"},
}};

constexpr std::array<EnumEntry, 5> kScalingModes = {{
    {0, "off", "Off"},
    {1, "fsr1", "AMD FSR 1"},
    {2, "integer", "Integer"},
    {3, "nearest", "Nearest neighbor"},
    {4, "bilinear", "Bilinear"},
}};

const EnumEntry* findValue(std::span<const EnumEntry> table, std::int32_t value) {
    for (const EnumEntry& entry : table) {
        if (entry.value == value)
            return &entry;
    }
    return nullptr;
}

} // namespace

// The extern declarations in the header give these const objects external linkage; without them
// they would be private to this translation unit.
const std::span<const EnumEntry> presentModeTable(kPresentModes);
const std::span<const EnumEntry> scalingModeTable(kScalingModes);

const char* enumKey(std::span<const EnumEntry> table, std::int32_t value) {
    const EnumEntry* entry = findValue(table, value);
    return entry != nullptr ? entry->key : "?";
}

const char* enumLabel(std::span<const EnumEntry> table, std::int32_t value) {
    const EnumEntry* entry = findValue(table, value);
    return entry != nullptr ? entry->label : "?";
}

bool enumValue(std::span<const EnumEntry> table, std::string_view key, std::int32_t& value) {
    for (const EnumEntry& entry : table) {
        if (key == entry.key) {
            value = entry.value;
            return true;
        }
    }
    return false;
}

const char* presentModeKey(PresentMode mode) {
    return enumKey(presentModeTable, static_cast<std::int32_t>(mode));
}

const char* presentModeLabel(PresentMode mode) {
    return enumLabel(presentModeTable, static_cast<std::int32_t>(mode));
}

const char* scalingModeKey(ScalingMode mode) {
    return enumKey(scalingModeTable, static_cast<std::int32_t>(mode));
}

const char* scalingModeLabel(ScalingMode mode) {
    return enumLabel(scalingModeTable, static_cast<std::int32_t>(mode));
}

// Compares whole names. Without the empty check a blank entry would match an empty executable
// name.
bool exeNameMatches(std::string_view lowerExeName, std::string_view entry) {
    return !entry.empty() && toLower(entry) == lowerExeName;
}

} // namespace corvane
