#pragma once

#include <QString>

#include <cstdint>

namespace orvane {

// The code reported when neither the file manager nor the desktop could show the folder.
inline constexpr std::uint32_t kRevealFailedCode = 0x80004005u;

// Shows the file selected in its folder: asks the desktop's file manager over D-Bus, and falls
// back to opening the folder. 0 when either worked, else kRevealFailedCode.
std::uint32_t revealFileInFolder(const QString& absolutePath);

} // namespace orvane
