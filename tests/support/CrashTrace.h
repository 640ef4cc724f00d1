#pragma once

namespace orvane::test {

// On a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) the crashing thread's stack goes to
// stderr before the process dies as it would have, so that a rare crash on a build machine leaves
// more than its signal's name. Addresses print as offsets into their binary (addr2line -f -C -e).
void installCrashTrace();

} // namespace orvane::test
