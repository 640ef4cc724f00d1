// Each project limit is declared once, in the model's limits header. The project lamp limit was
// copied as a literal into readers before; this test names any file that does so again.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;

const fs::path kLimitsHeader = "model/ProjectLimits.h";

// Files under `root`, other than the limits header, that spell out the lamp limit as a number.
std::vector<std::string> lampLimitLiterals(const fs::path& root)
{
    const std::regex literal(R"(\b2'?000'?000\b)");
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp"))
            continue;
        const fs::path relative = fs::relative(entry.path(), root);
        if (relative == kLimitsHeader)
            continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        if (std::regex_search(text.str(), literal))
            files.push_back(relative.generic_string());
    }
    return files;
}

TEST(LimitDeclaration, TheProjectLampLimitIsSpelledOutOnlyInTheLimitsHeader)
{
    const fs::path root(ORVANE_SOURCE_DIR);
    ASSERT_TRUE(fs::exists(root / kLimitsHeader));
    std::string found;
    for (const std::string& file : lampLimitLiterals(root))
        found += "\n  " + file;
    EXPECT_TRUE(found.empty()) << "the lamp limit written as a literal in:" << found;
}

TEST(LimitDeclaration, ALiteralLimitInAReaderIsFound)
{
    const fs::path root = fs::temp_directory_path() / "orvane-limit-declaration";
    fs::remove_all(root);
    const auto write = [&](const fs::path& file, const std::string& text) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text;
    };
    write(kLimitsHeader, "inline constexpr std::uint64_t kMaxProjectLamps = 2'000'000;\n");
    write("cloud/Reader.cpp", "constexpr qsizetype kLampLimit = 2'000'000;\n");
    write("storage/Other.cpp", "constexpr int kLimit = 2000000;\n");
    write("output/Fine.cpp", "constexpr int kFrames = 12'000'000; auto a = kMaxProjectLamps;\n");
    std::vector<std::string> found = lampLimitLiterals(root);
    fs::remove_all(root);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"cloud/Reader.cpp", "storage/Other.cpp"}));
}

} // namespace
} // namespace orvane
