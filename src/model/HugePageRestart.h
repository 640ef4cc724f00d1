#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// At two million lamps the program takes and gives back hundreds of megabytes per edit, and on
// some machines taking a fresh small page costs microseconds: an edit spent more time in the kernel
// than in its own work. glibc's allocator asks for transparent huge pages only when told so at
// start (GLIBC_TUNABLES), so the program starts itself once more with that set.

// The GLIBC_TUNABLES value to restart with, or nothing when no restart is wanted: the kernel does
// not give huge pages on request (`thpMode` is the text of its "enabled" setting, with the chosen
// mode in brackets), or the value already says what the allocator does with them (so a user may
// set glibc.malloc.hugetlb=0, and a restarted program does not restart again).
std::optional<std::string> tunablesForHugePages(const char* current, std::string_view thpMode);

// Replaces the process with the same program and arguments, the allocator asking for huge pages;
// returns when that is not wanted or not possible, and the program goes on as it is. First thing
// in main, before any thread starts.
void restartWithHugePages(char** argv);

} // namespace orvane
