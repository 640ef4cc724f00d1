// The folders under src/ form a one-way stack: a file includes only its own folder and the
// folders below it. This test reads every #include line and names each one that goes up. The
// server keeps a stack of its own, and its contract an order among its business areas.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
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
    std::string why = {};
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

// Calls `each(file, target)` for every quoted #include of the .h and .cpp files below `folder`,
// with the file's path relative to `base`.
template <class Each>
void forEachInclude(const fs::path& folder, const fs::path& base, Each each)
{
    const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp"))
            continue;
        const std::string file = fs::relative(entry.path(), base).generic_string();
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            std::smatch match;
            if (std::regex_search(line, match, include))
                each(file, match[1].str());
        }
    }
}

std::vector<Violation> upwardIncludes(const fs::path& sourceRoot,
                                      const std::map<std::pair<std::string, std::string>, std::string>& exceptions,
                                      const std::map<std::string, int>& floors = kFloors)
{
    std::vector<Violation> violations;
    forEachInclude(sourceRoot, sourceRoot, [&](const std::string& file, const std::string& target) {
        if (target.find('/') == std::string::npos)
            return; // a header beside the file, or generated
        const std::string from = folderOf(file, floors);
        const std::string to = folderOf(target, floors);
        const auto fromFloor = floors.find(from);
        const auto toFloor = floors.find(to);
        if (fromFloor == floors.end() || toFloor == floors.end() || to == from)
            return;
        const bool down = toFloor->second < fromFloor->second;
        const bool allowed = down || kSameFloor.count({from, to}) || exceptions.count({file, target});
        if (!allowed)
            violations.push_back(Violation{file, target});
    });
    return violations;
}

std::string describe(const std::vector<Violation>& violations)
{
    std::string text;
    for (const Violation& v : violations)
        text += "\n  " + v.file + " includes " + v.include + (v.why.empty() ? "" : " (" + v.why + ")");
    return text;
}

// The contract's business areas from the bottom, in the order server/contract/README.md gives.
// The kernel at the contract's root lies below them all; an area's rules use the kernel, the
// store and the areas below it; route files ("...Routes.cpp", "...Routes.h") use the rules of
// every area and the route files of their own; the service's route table, a route file at the
// root, sits on top.
const std::vector<std::string> kContractAreas{"accounts", "teams", "catalog", "social", "interop", "assets"};

struct ContractPlace {
    enum Kind { Outside, Kernel, Rules, RouteFile, RouteTable } kind = Outside;
    std::string area;
    std::ptrdiff_t order = -1; // of the area, from the bottom; -1 for one the order does not name
};

// Where a path relative to the server's folder ("contract/teams/Team.cpp") stands.
ContractPlace contractPlace(const std::string& path, const std::vector<std::string>& areas)
{
    const fs::path relative(path);
    std::vector<std::string> parts;
    for (const fs::path& part : relative)
        parts.push_back(part.generic_string());
    if (parts.size() < 2 || parts[0] != "contract")
        return {};
    const bool routes = relative.stem().string().ends_with("Routes");
    if (parts.size() == 2)
        return {routes ? ContractPlace::RouteTable : ContractPlace::Kernel, {}, -1};
    const auto found = std::find(areas.begin(), areas.end(), parts[1]);
    return {routes ? ContractPlace::RouteFile : ContractPlace::Rules, parts[1],
            found == areas.end() ? -1 : found - areas.begin()};
}

// Why including `to` from `from` goes against the contract's order; empty when it may.
std::string contractRefusal(const ContractPlace& from, const ContractPlace& to)
{
    if (from.kind == ContractPlace::Outside || to.kind == ContractPlace::Outside || to.kind == ContractPlace::Kernel)
        return {};
    switch (from.kind) {
    case ContractPlace::Kernel:
        return "the kernel includes no area";
    case ContractPlace::Rules:
        if (to.kind != ContractPlace::Rules)
            return "rules never include a route file";
        if (to.area != from.area && (from.order < 0 || to.order < 0 || to.order > from.order))
            return from.area + " may use only the areas below it, not " + to.area;
        return {};
    case ContractPlace::RouteFile:
        if (to.kind == ContractPlace::RouteTable || (to.kind == ContractPlace::RouteFile && to.area != from.area))
            return "a route file uses no other area's route files";
        return {};
    default:
        return {};
    }
}

// Every include in the contract under `serverRoot` that goes against the order of `areas`.
std::vector<Violation> contractViolations(const fs::path& serverRoot, const std::vector<std::string>& areas)
{
    std::vector<Violation> violations;
    forEachInclude(serverRoot / "contract", serverRoot, [&](const std::string& file, const std::string& target) {
        if (std::string why = contractRefusal(contractPlace(file, areas), contractPlace(target, areas)); !why.empty())
            violations.push_back(Violation{file, target, std::move(why)});
    });
    return violations;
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

TEST(IncludeDirection, TheContractsAreasKeepTheirOrderWithRoutesOnTopAndTheKernelBelow)
{
    const fs::path serverRoot = fs::path(ORVANE_SERVER_SOURCE_DIR);
    const std::vector<Violation> violations = contractViolations(serverRoot, kContractAreas);
    EXPECT_TRUE(violations.empty()) << "includes against the contract's order:" << describe(violations);

    // Every folder is an area of the order, and the README names them in that order.
    for (const auto& entry : fs::directory_iterator(serverRoot / "contract")) {
        if (!entry.is_directory())
            continue;
        const std::string folder = entry.path().filename().string();
        EXPECT_NE(std::find(kContractAreas.begin(), kContractAreas.end(), folder), kContractAreas.end())
            << folder << " is no area of the order";
    }
    std::ifstream readme(serverRoot / "contract" / "README.md");
    const std::regex listed(R"re(^\d+\.\s+`([a-z]+)/`)re");
    std::vector<std::string> named;
    std::string line;
    while (std::getline(readme, line)) {
        std::smatch match;
        if (std::regex_search(line, match, listed))
            named.push_back(match[1]);
    }
    EXPECT_EQ(named, kContractAreas) << "the areas as server/contract/README.md lists them";
}

TEST(IncludeDirection, APlantedIncludeAgainstTheContractsOrderIsFound)
{
    struct Case {
        std::string file;
        std::string include;
        bool refused;
    };
    const std::vector<Case> cases{
        {"contract/Dispatch.cpp", "contract/accounts/Authentication.h", true},
        {"contract/Dispatch.cpp", "contract/Services.h", false},
        {"contract/teams/Team.cpp", "contract/assets/Assets.h", true},
        {"contract/teams/Team.cpp", "contract/teams/Organisation.h", false},
        {"contract/teams/Team.cpp", "contract/accounts/Avatars.h", false},
        {"contract/teams/Team.cpp", "store/Store.h", false},
        {"contract/assets/Assets.cpp", "contract/assets/AssetRoutes.h", true},
        {"contract/assets/Assets.cpp", "contract/accounts/AccountRoutes.h", true},
        {"contract/assets/Assets.cpp", "contract/unlisted/Thing.h", true},
        {"contract/social/Contacts.h", "contract/social/SocialRoutes.h", true},
        {"contract/accounts/AccountRoutes.cpp", "contract/assets/AssetOwnership.h", false},
        {"contract/accounts/AccountRoutes.cpp", "contract/accounts/AccountRoutes.h", false},
        {"contract/teams/DashboardRoutes.cpp", "contract/assets/AssetRoutes.h", true},
        {"contract/ServiceRoutes.cpp", "contract/assets/AssetRoutes.h", false},
        {"contract/unlisted/Thing.cpp", "contract/accounts/Accounts.h", true},
    };
    const fs::path root = fs::temp_directory_path() / ("orvane-contract-order-" + std::to_string(::getpid()));
    fs::remove_all(root);
    std::map<std::string, std::string> files;
    for (const Case& c : cases)
        files[c.file] += "#include \"" + c.include + "\"\n";
    for (const auto& [file, text] : files) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text;
    }
    const std::vector<Violation> found = contractViolations(root, kContractAreas);
    fs::remove_all(root);
    for (const Case& c : cases) {
        const bool named = std::any_of(found.begin(), found.end(), [&](const Violation& v) {
            return v.file == c.file && v.include == c.include;
        });
        EXPECT_EQ(named, c.refused) << c.file << " includes " << c.include << describe(found);
    }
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
