#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane {

// Fast readers of the forms a drawing writes nearly every number in. Each reads the whole text
// or returns false, leaving `value` alone; false also covers texts whose value lies near the
// ends of the double range (non-zero digits that round to zero or below the normal range, and
// huge values), where the callers' reference routines may answer differently. Callers then
// run their reference routine, so a fast reader only ever saves time.

// What std::from_chars reads as a decimal: an optional '-', digits with or without a point, and
// an optional exponent (e or E, an optional sign, digits).
bool readPlainDecimal(std::string_view text, double& value);
// [-]digits within the 64-bit range, read with std::from_chars.
bool readPlainInteger(std::string_view text, std::int64_t& value);

// Geometry sampling's rules, on the text trimmed as a value line is: the C locale's strtod
// (or strtoll, base 10) must consume all of it without a range error; reals must be finite.
std::optional<double> parseDxfReal(std::string_view text);
std::optional<long long> parseDxfInteger(std::string_view text);

} // namespace orvane
