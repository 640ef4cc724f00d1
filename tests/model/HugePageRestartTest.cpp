#include "model/HugePageRestart.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(HugePageRestart, RestartsOnlyWhereHugePagesAreGivenOnRequestAndNotSettled)
{
    const std::string_view onRequest = "always [madvise] never\n";
    struct Case {
        const char* current;
        std::string_view mode;
        std::optional<std::string> wanted;
    };
    const Case cases[] = {
        {nullptr, onRequest, "glibc.malloc.hugetlb=1"},
        {"", onRequest, "glibc.malloc.hugetlb=1"},
        // A user's own tunables stay, in their order.
        {"glibc.malloc.tcache_count=0", onRequest, "glibc.malloc.tcache_count=0:glibc.malloc.hugetlb=1"},
        // Settled already: by the user (off, or huge pages of a pool) or by the restart itself.
        {"glibc.malloc.hugetlb=0", onRequest, std::nullopt},
        {"glibc.malloc.tcache_count=0:glibc.malloc.hugetlb=1", onRequest, std::nullopt},
        {"glibc.malloc.hugetlb=2", onRequest, std::nullopt},
        // The kernel gives them to everyone, to no one, or cannot say.
        {nullptr, "[always] madvise never\n", std::nullopt},
        {nullptr, "always madvise [never]\n", std::nullopt},
        {nullptr, "", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tunablesForHugePages(c.current, c.mode), c.wanted)
            << (c.current ? c.current : "(unset)") << " / " << c.mode;
}

} // namespace
} // namespace orvane
