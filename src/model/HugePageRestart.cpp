#include "model/HugePageRestart.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace orvane {

namespace {
constexpr std::string_view kHugeTunable = "glibc.malloc.hugetlb";
} // namespace

std::optional<std::string> tunablesForHugePages(const char* current, std::string_view thpMode)
{
    // With "[always]" the kernel gives them unasked, with "[never]" not at all.
    if (thpMode.find("[madvise]") == std::string_view::npos)
        return std::nullopt;
    const std::string_view value = current ? std::string_view(current) : std::string_view();
    if (value.find(kHugeTunable) != std::string_view::npos)
        return std::nullopt;
    std::string wanted(value);
    if (!wanted.empty())
        wanted += ':';
    wanted += kHugeTunable;
    wanted += "=1";
    return wanted;
}

void restartWithHugePages(char** argv)
{
    std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
    const std::string mode((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const char* found = std::getenv("GLIBC_TUNABLES");
    const std::optional<std::string> before = found ? std::optional<std::string>(found) : std::nullopt;
    const std::optional<std::string> wanted = tunablesForHugePages(found, mode);
    if (!wanted || !argv || !argv[0])
        return;
    // Under valgrind the restarted program would run outside it.
    if (const char* preload = std::getenv("LD_PRELOAD"); preload && std::strstr(preload, "vgpreload"))
        return;
    // The program's own path, not /proc/self/exe: the process takes its name from the file run,
    // and it should stay the program's in process lists.
    std::string self(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0 || static_cast<std::size_t>(length) >= self.size() - 1)
        return;
    self.resize(static_cast<std::size_t>(length));
    if (::access(self.c_str(), X_OK) != 0)
        return; // replaced or removed since it started
    if (::setenv("GLIBC_TUNABLES", wanted->c_str(), 1) != 0)
        return;
    ::execv(self.c_str(), argv);
    // Not restarted: the program goes on with ordinary pages, and what it starts sees what it was
    // given.
    if (before)
        ::setenv("GLIBC_TUNABLES", before->c_str(), 1);
    else
        ::unsetenv("GLIBC_TUNABLES");
}

} // namespace orvane
