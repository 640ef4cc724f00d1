/*
 * Builds the two services the contract cases run against, and fills them with accounts, boards,
 * releases, shop products and growth. Both targets read the same ContractOptions at construction:
 * a time above zero replaces the service's own, and zero leaves it alone. Seeding reaches straight
 * into the running service's store and catalogue, while the cases see the result over HTTP at
 * `baseAddress`. `makeTarget` turns a suite parameter into one of the two, so a name added to
 * `contractTargets` needs a branch there.
 */
#include "contract_suite/ContractTarget.h"

#include "contract/InteropTiming.h"
#include "contract/Secrets.h"
#include "contract/catalog/Catalog.h"
#include "contract/interop/InteropSweeper.h"
#include "contract/social/Community.h"
#include "store/Store.h"
#include "support/TestServer.h"
#include "support/cloud/CloudServiceState.h"
#include "support/cloud/ServerSeedsSocial.h"
#include "support/cloud/ServerSeedsTeam.h"
#include "support/cloud/TestCloudService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <fstream>
#include <stdexcept>

namespace orvane::server::test {

namespace {

class StandInTarget final : public ContractTarget {
public:
    explicit StandInTarget(const ContractOptions& options)
    {
        // A copy of the running service's times, so whatever the options leave at zero goes back
        // unchanged in `setInteropTiming`.
        InteropTiming timing = service_.server().services().config.interop;
        if (options.connectionLease.count() > 0)
            timing.connectionLease = options.connectionLease;
        if (options.presenceLapse.count() > 0)
            timing.presenceLapse = options.presenceLapse;
        // Set whatever the options say: a lapse shows when a sweep finds it, so a lease of 1500 ms
        // is seen to end soon after it runs out.
        timing.sweepPeriod = std::chrono::milliseconds(100);
        service_.setInteropTiming(timing);
        // The first time is half the second: a silence of 3000 ms goes in as 1500 ms and 3000 ms.
        if (options.channelSilence.count() > 0)
            service_.setChannelKeepAlive(options.channelSilence / 2, options.channelSilence);
        service_.offerLan(); // as the server offers it
    }

    std::string name() const override { return "stand-in"; }
    std::string baseAddress() const override { return service_.baseAddress().toStdString(); }

    std::int64_t addUser(const std::string& username, const std::string& password, const std::string& role) override
    {
        orvane::test::CloudServiceUser user;
        user.username = QString::fromStdString(username);
        // Derived from the username, so accounts with different names also have different
        // addresses.
        user.email = user.username + QStringLiteral("@example.test");
        user.password = QString::fromStdString(password);
        user.role = QString::fromStdString(role);
        // Lets each seeded account upload, which the contract of `addPublicBoard` counts on.
        user.extra.insert(QStringLiteral("can_upload"), true);
        return service_.addUser(user);
    }

    std::string addPublicBoard(const std::string& boardName) override
    {
        // The id is made here and handed to the board, so it can be returned without asking the
        // service for it.
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        orvane::test::addBoard(service_.server(), id, QString::fromStdString(boardName), true);
        return id.toStdString();
    }

    void addRelease(const std::string& product, const std::string& platform, const std::string& version,
                    const std::string& installer) override
    {
        orvane::test::CloudUpdateRelease release;
        release.product = QString::fromStdString(product);
        // The platform travels in the release's `channel` field here; the installer's bytes are
        // passed along directly, with no file in between.
        release.channel = QString::fromStdString(platform);
        release.version = QString::fromStdString(version);
        release.installer = QByteArray::fromStdString(installer);
        service_.server().publishRelease(release);
    }

    void addShopProduct(const json::object& product) override
    {
        // A catalogue of one product and no other section.
        importCatalog(service_.server().services(), json::object{{"shop_products", json::array{product}}});
    }

    void grantGrowth(std::int64_t userId, std::int64_t points, std::int64_t reputation) override
    {
        Store::Lease lease = service_.server().store().connection();
        // `reputation` fills two places of the change: 50 points and 20 reputation go in as 50, 0,
        // 20, 0, 20. ServerTarget records the same change, so both services start a case with
        // equal growth.
        recordGrowth(*lease, userId, GrowthChange{"grant", points, 0, reputation, 0, reputation, "奖励", {}});
    }

private:
    orvane::test::TestCloudService service_;
};

ServiceConfig serverConfig(const ContractOptions& options)
{
    ServiceConfig config = TestServer::testConfig();
    if (options.connectionLease.count() > 0)
        config.interop.connectionLease = options.connectionLease;
    if (options.presenceLapse.count() > 0)
        config.interop.presenceLapse = options.presenceLapse;
    // Lapses are seen about as soon as the stand-in sees them.
    config.interop.sweepPeriod = std::chrono::milliseconds(100);
    return config;
}

// The channel's silence belongs to the front's limits and not to the interconnect's times, hence a
// second function beside `serverConfig`.
FrontLimits serverLimits(const ContractOptions& options)
{
    FrontLimits limits = TestServer::testLimits();
    if (options.channelSilence.count() > 0)
        limits.channelSilence = options.channelSilence;
    return limits;
}

// The service as it runs: with its sweep of what lapsed.
class ServerTarget final : public ContractTarget {
public:
    explicit ServerTarget(const ContractOptions& options)
        : server_(serverLimits(options), serverConfig(options)), sweeper_(server_.services())
    {
    }

    std::string name() const override { return "orvane-server"; }
    std::string baseAddress() const override { return server_.baseAddress(); }

    std::int64_t addUser(const std::string& username, const std::string& password, const std::string& role) override
    {
        return server_.addUser(TestUser(username, password, role));
    }

    std::string addPublicBoard(const std::string& boardName) override
    {
        const std::string id = newUuid();
        // Written straight into the table, with `is_active` and `public_view` both 1, so no
        // administrator has to sign in first.
        Store::Lease lease = server_.store().connection();
        lease->exec("INSERT INTO boards (id, name, is_active, public_view, created_at) VALUES (?, ?, 1, 1, ?)",
                    {id, boardName, nowMs()});
        return id;
    }

    // Loaded as an administrator would, from a catalogue naming the installer's file.
    void addRelease(const std::string& product, const std::string& platform, const std::string& version,
                    const std::string& installer) override
    {
        // Product, platform and version together name the file, so releases that differ in one of
        // them do not overwrite each other's installer.
        const std::filesystem::path file = files_.path() / (product + "-" + platform + "-" + version + ".exe");
        // The unnamed stream closes at the end of this statement, so the bytes are on disk before
        // `importCatalog` is given the path. Binary mode keeps line endings inside the installer
        // as they are.
        std::ofstream(file, std::ios::binary) << installer;
        // `file` says where the bytes lie on this machine; `file_name` is the name the contract
        // promises, so version 1.2.0 becomes "Orvane_Setup_1.2.0.exe".
        const json::object release{{"product", product},
                                   {"platform", platform},
                                   {"version", version},
                                   {"file", file.string()},
                                   {"file_name", "Orvane_Setup_" + version + ".exe"},
                                   {"release_notes", "Orvane " + version}};
        importCatalog(server_.services(), json::object{{"releases", json::array{release}}});
    }

    void addShopProduct(const json::object& product) override
    {
        importCatalog(server_.services(), json::object{{"shop_products", json::array{product}}});
    }

    void grantGrowth(std::int64_t userId, std::int64_t points, std::int64_t reputation) override
    {
        Store::Lease lease = server_.store().connection();
        recordGrowth(*lease, userId, GrowthChange{"grant", points, 0, reputation, 0, reputation, "奖励", {}});
    }

private:
    // Declared before `sweeper_`, which is built from this server's services: members are
    // destroyed in reverse, so the sweeper is gone before the services it works on.
    TestServer server_;
    TempFolder files_;
    InteropSweeper sweeper_;
};

} // namespace

std::unique_ptr<ContractTarget> makeStandInTarget(const ContractOptions& options)
{
    return std::make_unique<StandInTarget>(options);
}

std::unique_ptr<ContractTarget> makeServerTarget(const ContractOptions& options)
{
    return std::make_unique<ServerTarget>(options);
}

// The names are those of `contractTargets`. Another name throws, so a mistyped parameter fails the
// case instead of leaving it a null target.
std::unique_ptr<ContractTarget> makeTarget(const std::string& name, const ContractOptions& options)
{
    if (name == "stand_in")
        return makeStandInTarget(options);
    if (name == "server")
        return makeServerTarget(options);
    throw std::invalid_argument("no contract target " + name);
}

} // namespace orvane::server::test
