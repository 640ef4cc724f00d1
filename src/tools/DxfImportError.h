#pragma once

#include "model/ProjectLimits.h"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace orvane {

// Texts shared by both DXF import modes; their limits are in model/ProjectLimits.h.

inline constexpr std::string_view kDxfFileTooLargeMessage = "DXF exceeds the 128 MiB file-size safety limit.";
inline constexpr std::string_view kDxfGroupPairLimitMessage = "DXF exceeds the group-pair safety limit.";
inline constexpr std::string_view kDxfOutOfMemoryMessage = "Insufficient memory for lamp DXF import.";
// A drawing whose sections did not end: ENTITIES never seen, or no EOF after the last section.
inline constexpr std::string_view kDxfIncompleteMessage = "Incomplete ASCII DXF: expected ENTITIES, ENDSEC and EOF.";
inline constexpr std::string_view kDxfBinaryMessage = "Incomplete ASCII DXF: binary DXF is not read.";

namespace detail {

// A refusal of a lamp-mode drawing; its message is the result's English error.
class ImportError : public std::exception {
public:
    explicit ImportError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

} // namespace detail
} // namespace orvane
