#pragma once

#include "support/cloud/CloudServiceTypes.h"

#include <QJsonArray>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace orvane::server {
class HttpServer;
struct Request;
class Router;
class Services;
class Store;
} // namespace orvane::server

namespace orvane::test {

struct CloudServiceUser;
struct CloudUpdateRelease;

// The routes of orvane-server that the stand-in hands over to the server's own code.
const server::Router& handedOverRoutes();

// orvane-server's own services in this process, on an embedded store in a temporary folder: the
// stand-in passes it the requests of the handed-over routes, after recording them and applying
// its fault rules. Until the sign-in routes move here too, the stand-in decides who signed in:
// its users are mirrored here with the same ids, and a caller it accepts reaches these routes with
// a token of the store's own.
class CloudServerBridge {
public:
    CloudServerBridge();
    ~CloudServerBridge();
    CloudServerBridge(const CloudServerBridge&) = delete;
    CloudServerBridge& operator=(const CloudServerBridge&) = delete;

    // The server's answer to a request of a handed-over route. `caller`: the stand-in's user of the
    // request's bearer token, null when it has none or one the stand-in does not accept.
    CloudServiceReply answer(const CloudServiceRequest& request, const CloudServiceUser* caller);

    // The stand-in's account in the store: same id, name, e-mail, role and approval.
    void mirrorAccount(const CloudServiceUser& user);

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
    // The request passed over HTTP to the front, which streams and parses its body itself.
    CloudServiceReply forwardToFront(const server::Request& call);
    // A valid access token of the store for the user.
    std::string tokenFor(std::int64_t userId);

    QTemporaryDir folder_;
    std::unique_ptr<server::Store> store_;
    std::unique_ptr<server::Services> services_;
    std::mutex frontMutex_;
    std::unique_ptr<server::HttpServer> front_;
    std::mutex tokensMutex_;
    std::map<std::int64_t, std::string> tokens_;
};

} // namespace orvane::test
