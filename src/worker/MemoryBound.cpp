/*
 * Turns running out of memory into a reported result: a new-handler records the failure and frees
 * a reserve, and a terminate handler writes a failure line to standard output when nothing catches
 * the exception. The detail text is built from the address-space limit and the peak read from
 * /proc/self/status. installMemoryBoundGuard has to run first, since until then neither the
 * handlers nor the reserve are in place.
 */
#include "worker/MemoryBound.h"

#include <QByteArray>

#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace orvane {

namespace {

// Freed when the first allocation fails, so that the report of it still finds room.
constexpr std::size_t kReserveBytes = 4u << 20;
char* reserve = nullptr;
std::atomic<bool> met{false};

// Rounds up, so 1 byte counts as 1 MiB and 1048577 bytes as 2.
std::uint64_t mib(std::uint64_t bytes) { return (bytes + (1u << 20) - 1) >> 20; }

// "VmPeak" of /proc/self/status, read without allocating.
std::uint64_t statusKilobytes(const char* field)
{
    char text[4096];
    const int descriptor = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    const ssize_t read = ::read(descriptor, text, sizeof text - 1);
    ::close(descriptor);
    if (read <= 0)
        return 0;
    // The read leaves one byte of the buffer free for this terminator, which strstr needs.
    text[read] = '\0';
    const char* at = std::strstr(text, field);
    if (!at)
        return 0;
    // strtoull skips the blanks after the field name and stops at the unit.
    return std::strtoull(at + std::strlen(field), nullptr, 10);
}

void onFailedAllocation()
{
    met.store(true);
    delete[] reserve;
    reserve = nullptr;
    // Throwing ends operator new's retry loop; a handler that returned would be called again.
    throw std::bad_alloc();
}

// A failed allocation on a thread that does not catch it ends the run here: the manifest still
// says what happened.
[[noreturn]] void onTerminate()
{
    bool memory = met.load();
    // Covers a bad_alloc that was thrown without passing through the new-handler, which leaves met
    // false.
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc&) {
            memory = true;
        } catch (...) {
        }
    }
    if (memory) {
        const QByteArray line = "{\"status\":\"failed\",\"detail\":\"" + memoryBoundDetail().toUtf8()
                                + "\",\"files\":[],\"metadata\":{}}\n";
        // Buffered stdio output goes out first, so the line written straight to the descriptor
        // follows it.
        std::fflush(stdout);
        [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.constData(), static_cast<std::size_t>(line.size()));
        ::_exit(0);
    }
    std::abort();
}

} // namespace

void installMemoryBoundGuard()
{
    reserve = new char[kReserveBytes];
    std::memset(reserve, 0, kReserveBytes); // resident, so freeing it gives room back
    std::set_new_handler(onFailedAllocation);
    std::set_terminate(onTerminate);
}

bool memoryBoundMet(const QString& error)
{
    return met.load() || (!error.isEmpty() && error == QLatin1String(std::bad_alloc().what()));
}

std::uint64_t memoryBoundBytes()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    return limit.rlim_cur;
}

std::uint64_t peakAddressSpaceBytes() { return statusKilobytes("VmPeak:") * 1024; }

QString memoryBoundDetail()
{
    const std::uint64_t bound = memoryBoundBytes();
    const QString used = QString::number(mib(peakAddressSpaceBytes()));
    if (bound == 0)
        return QStringLiteral("处理时内存不足（已占用 %1 MiB），未能生成预览。").arg(used);
    return QStringLiteral("处理所需内存超过工作进程的内存上限 %1 MiB（已占用 %2 MiB），未能生成预览。")
        .arg(QString::number(bound >> 20), used);
}

} // namespace orvane
