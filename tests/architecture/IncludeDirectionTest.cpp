// The folders under src/ form a one-way stack: a file includes only its own folder and the
// folders below it. This test reads every #include line and names each one that goes up.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Floors from the bottom; a folder may include its own floor's folders only where listed below.
const std::map<std::string, int> kFloors{
    {"model", 1},      {"storage", 2},         {"tools", 2},       {"sound", 2},
    {"generation", 3}, {"animation", 3},       {"output", 3},      {"cloud", 3},
    {"cloud/workspace", 3}, {"cloud/social", 3}, {"interconnect", 3},
    {"shell", 4},      {"workbench", 4},
    {"app", 5},        {"worker", 5},          {"resources", 1},
};

// Same-floor uses that the stack allows: the cloud features build on the cloud client.
const std::set<std::pair<std::string, std::string>> kSameFloor{
    {"cloud/workspace", "cloud"},
    {"cloud/social", "cloud"},
    // The interconnect sends its requests through the cloud client; the social pages, which build
    // on the interconnect, stay out of its reach.
    {"interconnect", "cloud"},
    // The contacts controller sends through the interop request machine and hands the endpoints
    // of the people it knows to the interconnect; the prompt is built from both controllers.
    {"cloud/social", "interconnect"},
    // The workbench takes over the main window and hosts its canvas and frame strip.
    {"workbench", "shell"},
    // The export checks captures against the animation canvas mapping.
    {"output", "animation"},
    // Exports, palette videos and recordings render and encode with the generation code (job control,
    // palettes, effect grid, FFmpeg tools).
    {"output", "generation"},
    // Rendering and capture share the generation jobs' control, lamp sampling and frame spool.
    {"animation", "generation"},
};

// Files whose place is fixed although they need a folder above them, each with its reason.
const std::map<std::pair<std::string, std::string>, std::string> kExceptions{
#include "IncludeExceptions.inc"
};

struct Violation {
    std::string file;
    std::string include;
};

// The server's own stack, beside the program's: it links no program code and no Qt.
const std::map<std::string, int> kServerFloors{{"store", 1}, {"contract", 2}, {"front", 3}, {"app", 4}};

// The folder of a path relative to src/: "cloud/workspace" for "cloud/workspace/X.cpp".
std::string folderOf(const std::string& relative, const std::map<std::string, int>& floors = kFloors)
{
    const fs::path parent = fs::path(relative).parent_path();
    const std::string folder = parent.generic_string();
    return floors.count(folder) ? folder : parent.begin()->generic_string();
}

std::vector<Violation> upwardIncludes(const fs::path& sourceRoot,
                                      const std::map<std::pair<std::string, std::string>, std::string>& exceptions,
                                      const std::map<std::string, int>& floors = kFloors)
{
    std::vector<Violation> violations;
    const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    for (const auto& entry : fs::recursive_directory_iterator(sourceRoot)) {
        if (!entry.is_regular_file())
            continue;
        const std::string extension = entry.path().extension().string();
        if (extension != ".h" && extension != ".cpp")
            continue;
        const std::string file = fs::relative(entry.path(), sourceRoot).generic_string();
        const std::string from = folderOf(file, floors);
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            std::smatch match;
            if (!std::regex_search(line, match, include))
                continue;
            const std::string target = match[1];
            if (target.find('/') == std::string::npos)
                continue; // a header beside the file, or generated
            const std::string to = folderOf(target, floors);
            const auto fromFloor = floors.find(from);
            const auto toFloor = floors.find(to);
            if (fromFloor == floors.end() || toFloor == floors.end() || to == from)
                continue;
            const bool down = toFloor->second < fromFloor->second;
            const bool allowed = down || kSameFloor.count({from, to}) || exceptions.count({file, target});
            if (!allowed)
                violations.push_back(Violation{file, target});
        }
    }
    return violations;
}

std::string describe(const std::vector<Violation>& violations)
{
    std::string text;
    for (const Violation& v : violations)
        text += "\n  " + v.file + " includes " + v.include;
    return text;
}

TEST(IncludeDirection, NoFolderIncludesUpTheStack)
{
    const std::vector<Violation> violations = upwardIncludes(fs::path(ORVANE_SOURCE_DIR), kExceptions);
    EXPECT_TRUE(violations.empty()) << "upward includes:" << describe(violations);
}

TEST(IncludeDirection, TheServerKeepsItsOwnStackAndNoProgramCodeOrQt)
{
    const fs::path serverRoot = fs::path(ORVANE_SERVER_SOURCE_DIR);
    const std::vector<Violation> violations = upwardIncludes(serverRoot, {}, kServerFloors);
    EXPECT_TRUE(violations.empty()) << "upward includes:" << describe(violations);

    // Nothing of the program's folders and no Qt header: a server host has no display.
    std::vector<Violation> foreign;
    const std::regex include(R"re(^\s*#\s*include\s*[<"]([^">]+)[">])re");
    for (const auto& entry : fs::recursive_directory_iterator(serverRoot)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            std::smatch match;
            if (!std::regex_search(line, match, include))
                continue;
            const std::string target = match[1];
            const std::string first = fs::path(target).begin()->generic_string();
            if (target.starts_with("Q") || (kFloors.count(first) && !kServerFloors.count(first)))
                foreign.push_back(Violation{fs::relative(entry.path(), serverRoot).generic_string(), target});
        }
    }
    EXPECT_TRUE(foreign.empty()) << "program or Qt headers in the server:" << describe(foreign);
}

TEST(IncludeDirection, APlantedUpwardIncludeIsFound)
{
    // A copy of the rule on a small tree: the model reaching up into the shell must be named,
    // while includes downwards, within a folder and of listed exceptions pass.
    const fs::path root = fs::temp_directory_path() / ("orvane-include-direction-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const auto write = [&](const std::string& file, const std::string& text) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text;
    };
    write("model/Document.cpp", "#include \"model/Document.h\"\n#include \"shell/Canvas.h\"\n");
    write("shell/Canvas.cpp", "#include \"model/Document.h\"\n#include \"storage/File.h\"\n");
    write("storage/File.cpp", "#include \"tools/Import.h\"\n");
    write("cloud/workspace/Board.cpp", "#include \"cloud/Client.h\"\n");
    write("model/Session.cpp", "#include \"storage/File.h\"\n");
    const std::vector<Violation> found =
        upwardIncludes(root, {{{"model/Session.cpp", "storage/File.h"}, "fixed in the model"}});
    fs::remove_all(root);
    ASSERT_EQ(found.size(), 2u) << describe(found);
    EXPECT_EQ(found[0].include == "shell/Canvas.h" ? found[0].file : found[1].file, "model/Document.cpp");
    EXPECT_EQ(found[0].include == "tools/Import.h" ? found[0].file : found[1].file, "storage/File.cpp");
}

} // namespace
} // namespace orvane
