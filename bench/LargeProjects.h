#pragma once

#include "model/ProjectDocument.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::bench {

// A project as a big installation has it: lines of `perLine` lamps laid out in rows, LampIds that
// are not simply their positions, every line on a port of a catalogue controller, and one
// directional effect of `frames` frames spooled to a temporary frame store.
struct LargeProjectOptions {
    std::size_t lamps = 2'000'000;
    std::size_t perLine = 1'000;
    std::int32_t frames = 300;
    bool wired = true;
    // In place of the directional effect, one of `frames` frames whose colours are:
    std::string sampledVideo; // a raw rgb24 video of 1,000 × rows pixels, each lamp its pixel's colour
    bool noise = false;       // random: frames that compress as little as colours can
};

ProjectDocument makeLargeProject(const LargeProjectOptions& options);

// What a benchmark of large projects runs on: the project file named by ORVANE_BENCH_PROJECT when
// set (whatever `lamps` says), else makeLargeProject of `lamps` lamps. Only the last one asked for
// is kept, so a run over several sizes holds one project at a time.
const ProjectDocument& largeBenchProject(std::size_t lamps);
// Frees the project largeBenchProject holds.
void releaseLargeBenchProject();
// What largeBenchProject gives: "generated" or the file's name.
const char* largeBenchProjectSource();

// Peak and current resident set of this process, in bytes (from /proc/self/status).
std::uint64_t residentBytes();
std::uint64_t peakResidentBytes();
// Sets the peak back to the current figure, where the kernel allows it.
void resetPeakResident();

} // namespace orvane::bench
