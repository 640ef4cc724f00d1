#pragma once

#include <QString>

#include <cstdint>

namespace orvane {

// The worker's memory bound (the address space the service gives it) and what it used. An
// allocation that fails anywhere in the run, on any thread, is noted here, so the run can say
// which bound it met and by how much rather than only that it failed.
void installMemoryBoundGuard();
// True once an allocation failed, or `error` is the text of std::bad_alloc.
bool memoryBoundMet(const QString& error = QString());
// The bound in bytes; 0 when there is none.
std::uint64_t memoryBoundBytes();
// The most address space the run held so far.
std::uint64_t peakAddressSpaceBytes();
// The user's text: the bound and the figures.
QString memoryBoundDetail();

} // namespace orvane
