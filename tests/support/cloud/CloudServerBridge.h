#pragma once

#include "support/cloud/CloudServiceTypes.h"

#include <QJsonArray>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace orvane::server {
class HttpServer;
class InteropSweeper;
struct InteropTiming;
struct Request;
struct ServiceConfig;
class Router;
class Services;
class Store;
} // namespace orvane::server

namespace orvane::test {

struct CloudServiceUser;
struct CloudUpdateRelease;

// Every route of orvane-server.
const server::Router& serverRoutes();

// orvane-server's own services in this process, on an embedded store in a temporary folder: the
// stand-in passes it every request no route of the test answers, after recording it and applying
// its fault rules. The store owns the accounts and the sign-ins: the stand-in learns each
// request's caller from it too.
class CloudServerBridge {
public:
    CloudServerBridge();
    ~CloudServerBridge();
    CloudServerBridge(const CloudServerBridge&) = delete;
    CloudServerBridge& operator=(const CloudServerBridge&) = delete;

    // The server's answer to a request, its bearer token as sent.
    CloudServiceReply answer(const CloudServiceRequest& request);

    // A new account in the store with the user's name, e-mail, password, role and approval, under
    // `user.id` when that is set; its id.
    std::int64_t addAccount(const CloudServiceUser& user);
    // The stand-in's later edits of an account (display name, role, approval) into the store.
    void mirrorAccount(const CloudServiceUser& user);

    // The account object of the sign-in's and "me"'s answers, as JSON text.
    std::string accountJson(std::int64_t userId);

    // Sign-ins, as the server's own token code keeps them.
    std::pair<std::string, std::string> issueTokens(std::int64_t userId); // access, refresh
    // The account of a live, unexpired access token; nothing otherwise.
    std::optional<std::int64_t> authenticate(const std::string& accessToken);
    void expireAccessToken(const std::string& accessToken);
    // Every sign-in so far is revoked: its tokens and their refresh fail from now on.
    void revokeEveryLogin();
    // The lifetime of access tokens issued from now on.
    void setAccessTokenLifetime(std::chrono::milliseconds lifetime);
    // The interconnect's leases, lapses and sweep period from now on; set before the front starts.
    void setInteropTiming(const server::InteropTiming& timing);
    // How many password hashes run at once and how long a sign-in may wait for its turn, from now
    // on; set before the front starts.
    void setPasswordHashing(int atOnce, std::chrono::milliseconds patience);

    // A work of `ownerId` with one version of `byteSize` bytes, its kind by the file name's suffix
    // as an upload's; its id.
    QString addWork(qint64 ownerId, const QString& title, const QString& fileName, qint64 byteSize);

    // A release of the update service, loaded as an administrator loads one ("Orvane_Setup_<v>.exe").
    void publishRelease(const CloudUpdateRelease& release);
    // The announcements the service shows, in this order, in place of any before.
    void publishAnnouncements(const QJsonArray& records);

    server::Services& services() { return *services_; }
    server::Store& store() { return *store_; }
    // The server's own front on 127.0.0.1 with a free port, started on first use: for what only
    // the front does (streamed bodies, event channels). "http://127.0.0.1:PORT".
    std::string frontAddress();

private:
    // New services (and their sweeper) with `config`; refused once the front started.
    void reconfigure(server::ServiceConfig config);
    // The request passed over HTTP to the front, which streams and parses its body itself.
    CloudServiceReply forwardToFront(const server::Request& call);

    QTemporaryDir folder_;
    std::unique_ptr<server::Store> store_;
    std::unique_ptr<server::Services> services_;
    std::unique_ptr<server::InteropSweeper> sweeper_; // ends what lapsed in the interconnect
    std::mutex frontMutex_;
    std::unique_ptr<server::HttpServer> front_;
};

} // namespace orvane::test
