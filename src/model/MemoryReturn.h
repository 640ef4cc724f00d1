#pragma once

namespace orvane {

// Gives what is free back to the system: the stretches the bulk allocator keeps for later buffers
// and the heap's free pages, which the allocator would otherwise keep for the next project. For
// when a project was closed or replaced and most of the process's memory has just become free;
// it takes a few milliseconds a gigabyte, so a worker runs it.
void returnFreedMemory() noexcept;

} // namespace orvane
