#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace orvane {

// Texts and limits shared by both DXF import modes.
inline constexpr std::uint64_t kDxfMaxFileBytes = 134'217'728; // 128 MiB
inline constexpr std::uint64_t kDxfMaxPointBudget = 2'000'000;
// Lamp mode holds every pair of a drawing at once; geometry sampling holds one entity's.
inline constexpr std::uint64_t kDxfMaxGroupPairs = 4'000'000;
// Every lamp carries its own copy of its line's name, so a long name on many lamps is
// refused as out of memory before it is copied rather than left to exhaust the machine.
inline constexpr std::uint64_t kDxfMaxLabelBytes = std::uint64_t{512} << 20;

inline constexpr std::string_view kDxfFileTooLargeMessage = "DXF exceeds the 128 MiB file-size safety limit.";
inline constexpr std::string_view kDxfGroupPairLimitMessage = "DXF exceeds the group-pair safety limit.";
inline constexpr std::string_view kDxfOutOfMemoryMessage = "Insufficient memory for lamp DXF import.";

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
