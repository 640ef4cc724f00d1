#pragma once

#include "support/TestHttp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane::server::test {

// One service the contract cases run against: the test stand-in or orvane-server, each in this
// process on 127.0.0.1 with a free port. Cases speak HTTP only and seed what they need through
// `addUser`, so both answer the same requests.
class ContractTarget {
public:
    virtual ~ContractTarget() = default;
    virtual std::string name() const = 0;
    virtual std::string baseAddress() const = 0;
    // An approved account with this role; its id.
    virtual std::int64_t addUser(const std::string& username, const std::string& password,
                                 const std::string& role = "member") = 0;
    // A board every account may see and upload to; its id.
    virtual std::string addPublicBoard(const std::string& name) = 0;
    // A software release whose installer holds `installer`, as "Orvane_Setup_<version>.exe".
    virtual void addRelease(const std::string& product, const std::string& platform, const std::string& version,
                            const std::string& installer) = 0;
    // A shop product, with the keys of the product list ("id", "name", "kind", "points", "stock", ...).
    virtual void addShopProduct(const json::object& product) = 0;
    // Points and (convertible) reputation for an account, as rewards would give them.
    virtual void grantGrowth(std::int64_t userId, std::int64_t points, std::int64_t reputation) = 0;
};

// Times of the interconnect a case shortens to see them run out (zero: the service's own).
struct ContractOptions {
    // A party's hold on an accepted connection, renewed by its renewals.
    std::chrono::milliseconds connectionLease{0};
    // An endpoint without an open channel goes offline this long after its last sign of life.
    std::chrono::milliseconds presenceLapse{0};
    // An event channel that answers no ping for this long is dropped.
    std::chrono::milliseconds channelSilence{0};
};

std::unique_ptr<ContractTarget> makeStandInTarget(const ContractOptions& options = {});
std::unique_ptr<ContractTarget> makeServerTarget(const ContractOptions& options = {});

// The targets by name, for parameterised suites.
inline const std::vector<std::string>& contractTargets()
{
    static const std::vector<std::string> names{"stand_in", "server"};
    return names;
}
std::unique_ptr<ContractTarget> makeTarget(const std::string& name, const ContractOptions& options = {});

// A suite whose cases run once per target: `target` and `client` are ready in each.
class ContractTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { useTarget({}); }
    // A fresh service of this case's kind with these times.
    void useTarget(const ContractOptions& options)
    {
        client.reset();
        target.reset();
        target = makeTarget(GetParam(), options);
        client = std::make_unique<TestHttpClient>(target->baseAddress());
    }
    // Signs a new account in; its token.
    std::string signedInUser(const std::string& username, const std::string& role = "member")
    {
        target->addUser(username, "password " + username, role);
        return signIn(*client, username, "password " + username);
    }

    std::unique_ptr<ContractTarget> target;
    std::unique_ptr<TestHttpClient> client;
};

#define ORVANE_CONTRACT_SUITE(Suite)                                                                              \
    INSTANTIATE_TEST_SUITE_P(BothServices, Suite, ::testing::ValuesIn(::orvane::server::test::contractTargets()), \
                             [](const ::testing::TestParamInfo<std::string>& param) { return param.param; })

} // namespace orvane::server::test
