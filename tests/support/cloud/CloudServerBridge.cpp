#include "support/cloud/CloudServerBridge.h"

#include "contract/Secrets.h"
#include "contract/Services.h"
#include "contract/accounts/AccountRoutes.h"
#include "contract/accounts/Accounts.h"
#include "contract/accounts/Authentication.h"
#include "contract/assets/AssetLinks.h"
#include "contract/catalog/Catalog.h"
#include "contract/interop/InteropSweeper.h"
#include "front/HttpServer.h"
#include "store/Store.h"
#include "support/cloud/CloudServiceState.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>
#include <QFile>
#include <QJsonDocument>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <set>
#include <stdexcept>

namespace orvane::test {

namespace {

namespace json = server::json;

// Goes through compact text because the Qt and the server's JSON types share no representation.
json::value jsonOf(const QJsonObject& object)
{
    return json::parse(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString());
}

// A file that cannot be opened gives an empty body; the reply keeps the status the server chose.
QByteArray fileBytes(const server::FileReply& file)
{
    QFile in(QString::fromStdString(file.path.string()));
    if (!in.open(QIODevice::ReadOnly))
        return {};
    return in.readAll();
}

// Approved leaves the switch and shares the final return, so a value outside the enumeration also
// reads as "approved".
std::string approvalText(CloudApproval approval)
{
    switch (approval) {
    case CloudApproval::Pending: return "pending";
    case CloudApproval::Rejected: return "rejected";
    case CloudApproval::Approved: break;
    }
    return "approved";
}

} // namespace

// Built once on first use, which the language makes safe between threads, and shared by all
// bridges, since the routes depend on no instance.
const server::Router& serverRoutes()
{
    static const server::Router router = [] {
        server::Router all;
        server::addAllRoutes(all);
        return all;
    }();
    return router;
}

// The order matters: the folder must exist before the store opens in it, and the store before
// `reconfigure` builds services on it.
CloudServerBridge::CloudServerBridge()
{
    if (!folder_.isValid())
        throw std::runtime_error("no temporary folder for the test service's store");
    store_ = server::Store::openEmbedded(folder_.filePath(QStringLiteral("data")).toStdString());
    server::ServiceConfig config;
    config.passwordCostLog2 = 10; // sign-ins stay quick
    config.lanLoopbackCandidates = true; // both programs of a test run here
    reconfigure(std::move(config));
}

// Takes the configuration by value because the setters pass a changed copy of the one held by the
// services replaced here. References obtained from `services()` earlier are dead afterwards.
void CloudServerBridge::reconfigure(server::ServiceConfig config)
{
    // The configuration is fixed for the services' life: new ones take it, with a sweeper of
    // their own. Tests change it between requests, before the front (which holds the services)
    // starts.
    std::lock_guard lock(frontMutex_);
    if (front_)
        throw std::logic_error("the service's configuration is set before its front starts");
    // The sweeper was built on the old services, so it has to go before they are replaced.
    sweeper_.reset();
    services_ = std::make_unique<server::Services>(*store_, std::move(config));
    sweeper_ = std::make_unique<server::InteropSweeper>(*services_);
}

void CloudServerBridge::setAccessTokenLifetime(std::chrono::milliseconds lifetime)
{
    server::ServiceConfig config = services_->config;
    // Rounds up, so 1500 ms becomes 2 s and a lifetime of a few milliseconds becomes 1 s rather
    // than 0.
    config.accessTokenLifetime = std::chrono::ceil<std::chrono::seconds>(lifetime); // the server counts whole seconds
    reconfigure(std::move(config));
}

void CloudServerBridge::setInteropTiming(const server::InteropTiming& timing)
{
    server::ServiceConfig config = services_->config;
    config.interop = timing;
    reconfigure(std::move(config));
}

void CloudServerBridge::setPasswordHashing(int atOnce, std::chrono::milliseconds patience)
{
    server::ServiceConfig config = services_->config;
    config.passwordHashesAtOnce = atOnce;
    config.passwordHashPatience = patience;
    reconfigure(std::move(config));
}

// Drains the front without a grace period and ends the sweeper while the services still exist. The
// members then go in reverse order of declaration: front, services, store and last the folder with
// the store's files.
CloudServerBridge::~CloudServerBridge()
{
    if (front_)
        front_->drain(std::chrono::milliseconds(0));
    sweeper_.reset();
}

// The lock lets concurrent first callers start one front between them, and makes the check in
// `reconfigure` reliable. From the first call on, every configuration setter throws.
std::string CloudServerBridge::frontAddress()
{
    std::lock_guard lock(frontMutex_);
    if (!front_) {
        server::FrontLimits limits;
        limits.ioThreads = 2;
        limits.workerThreads = 8;
        front_ = std::make_unique<server::HttpServer>(*services_, server::ListenOptions{}, limits);
        front_->start();
    }
    return front_->baseAddress();
}

// Builds the request the front would otherwise have made from the wire, then either dispatches it
// on the calling thread or forwards it. An unknown method and path get a 404 from here without
// reaching the services.
CloudServiceReply CloudServerBridge::answer(const CloudServiceRequest& request)
{
    server::Request call;
    call.method = request.method.toStdString();
    // The query is joined to the path again because the server splits the target itself; an empty
    // query adds no question mark.
    server::setRequestTarget(call, (request.query.isEmpty() ? request.path : request.path + QLatin1Char('?') + request.query)
                                       .toStdString());
    // Header names are lowered here, as the lookup of "host" below and the comparisons in
    // `forwardToFront` use lower-case names.
    for (const auto& [name, value] : request.headers)
        call.headers.emplace_back(server::lowerAscii(name.toStdString()), value.toStdString());
    call.body = request.body.toStdString();
    call.remoteAddress = "127.0.0.1";
    // The test service listens on loopback only: the address a client came to is the one it named.
    if (const std::optional<std::string> host = call.header("host"))
        call.localOrigin = "http://" + *host;
    // A match also fills `call.params` from the path, so it must come before the dispatch.
    const server::Route* route = serverRoutes().match(call.method, call.path, &call.params);
    if (!route)
        return CloudServiceReply::error(404, QStringLiteral("未找到。"), QStringLiteral("not_found"));
    // Streamed bodies (multipart forms) are the front's: its limits and its parser apply.
    if (route->body != server::BodyKind::Small)
        return forwardToFront(call);

    const server::Reply reply = server::dispatch(*services_, *route, call);
    CloudServiceReply answer;
    answer.status = reply.status;
    answer.contentType = QByteArray::fromStdString(reply.contentType);
    answer.body = reply.file ? fileBytes(*reply.file) : QByteArray::fromStdString(reply.body);
    for (const auto& [name, value] : server::replyHeaders(reply))
        answer.headers.push_back({QByteArray::fromStdString(name), QByteArray::fromStdString(value)});
    return answer;
}

// Makes one blocking HTTP/1.1 exchange on a private io_context. Calling it starts the front if
// need be, which also closes the time for configuration changes. Any exception on the way, from
// connecting to reading, becomes a 502 reply with its text.
CloudServiceReply CloudServerBridge::forwardToFront(const server::Request& call)
{
    namespace http = boost::beast::http;
    using tcp = boost::asio::ip::tcp;
    const std::string address = frontAddress();
    const std::string port = address.substr(address.rfind(':') + 1);
    try {
        boost::asio::io_context io;
        tcp::socket socket(io);
        boost::asio::connect(socket, tcp::resolver(io).resolve("127.0.0.1", port));
        http::request<http::string_body> out(http::string_to_verb(call.method), call.target, 11);
        for (const auto& [name, value] : call.headers) {
            // The front frames the body itself; one request per connection.
            if (name != "host" && name != "content-length" && name != "transfer-encoding" && name != "connection"
                && name != "keep-alive" && name != "expect" && name != "upgrade")
                out.insert(name, value);
        }
        out.set(http::field::host, "127.0.0.1:" + port);
        out.set(http::field::connection, "close");
        out.body() = call.body;
        // Sets Content-Length from the body, so it has to follow the assignment of the body.
        out.prepare_payload();
        // Read while writing: the front may answer before the body's end (too large) and close.
        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // Beast's default limit for response bodies would fail large downloads.
        parser.body_limit(boost::none);
        boost::system::error_code readError;
        // The write's result is ignored on purpose: if the front answers early and closes, the
        // write fails although a valid reply arrives. Only the read decides the outcome.
        http::async_write(socket, out, [](boost::system::error_code, std::size_t) {});
        http::async_read(socket, buffer, parser, [&](boost::system::error_code error, std::size_t) {
            readError = error;
            boost::system::error_code ignored;
            // Closing the socket cancels a write still under way; otherwise `run` would wait for
            // it after the reply is in.
            socket.close(ignored);
        });
        io.run();
        if (readError)
            throw boost::system::system_error(readError);
        const http::response<http::string_body>& in = parser.get();
        CloudServiceReply answer;
        answer.status = static_cast<int>(in.result_int());
        answer.contentType = QByteArray::fromStdString(std::string(in[http::field::content_type]));
        answer.body = QByteArray::fromStdString(in.body());
        for (const auto& field : in) {
            const std::string name = server::lowerAscii(field.name_string());
            // The content type travels in its own field, and the framing headers described a
            // connection that is now closed.
            if (name != "content-type" && name != "content-length" && name != "connection" && name != "transfer-encoding")
                answer.headers.push_back({QByteArray::fromStdString(std::string(field.name_string())),
                                          QByteArray::fromStdString(std::string(field.value()))});
        }
        return answer;
    } catch (const std::exception& error) {
        return CloudServiceReply::error(502, QStringLiteral("the server's front did not answer: %1")
                                                 .arg(QString::fromUtf8(error.what())),
                                        QStringLiteral("server_error"));
    }
}

// Creates the account and adjusts its id and display name in one transaction, so other connections
// never see it under the temporary id.
std::int64_t CloudServerBridge::addAccount(const CloudServiceUser& user)
{
    const std::string role = user.role.toStdString();
    // Every account has a name in the store: one the test left empty gets one.
    const std::string username =
        user.username.isEmpty() ? "user-" + server::newToken().substr(0, 12) : user.username.toStdString();
    // Hashing is slow by design, so it is done before a connection is leased and a transaction
    // begun.
    const std::string hash = server::hashPassword(user.password.toStdString(), services_->config.passwordCostLog2);
    server::Store::Lease lease = store_->connection();
    server::SqlTransaction transaction(*lease);
    std::int64_t id = server::createAccount(
        *lease, server::NewAccount{username, user.email.toStdString(), hash, role, role == "admin", approvalText(user.approval), ""});
    if (id == 0)
        throw std::runtime_error("the test account was not stored");
    // The store picks an id first; if it gave 3 and the test wants 42, the row is renumbered
    // before anything refers to it. An id of 0 means the test has no wish.
    if (user.id != 0 && user.id != id) {
        lease->exec("UPDATE users SET id = ? WHERE id = ?", {std::int64_t{user.id}, id});
        id = user.id;
    }
    lease->exec("UPDATE users SET display_name = ? WHERE id = ?", {user.displayName.toStdString(), id});
    transaction.commit();
    return id;
}

// The row is written only when one of the three values differs, which is why each is bound twice:
// once to set and once to compare. An unknown id changes nothing.
void CloudServerBridge::mirrorAccount(const CloudServiceUser& user)
{
    server::Store::Lease lease = store_->connection();
    lease->exec("UPDATE users SET display_name = ?, role = ?, approval = ? WHERE id = ? AND (display_name <> ? OR role <> ? "
                "OR approval <> ?)",
                {user.displayName.toStdString(), user.role.toStdString(), approvalText(user.approval), std::int64_t{user.id},
                 user.displayName.toStdString(), user.role.toStdString(), approvalText(user.approval)});
}

std::string CloudServerBridge::accountJson(std::int64_t userId)
{
    server::Store::Lease lease = store_->connection();
    return json::serialize(server::accountJson(*lease, *services_, userId));
}

// Tokens are issued in a transaction and returned only after the commit, so the pair is already
// valid for a request on another connection.
std::pair<std::string, std::string> CloudServerBridge::issueTokens(std::int64_t userId)
{
    server::Store::Lease lease = store_->connection();
    server::SqlTransaction transaction(*lease);
    const server::TokenPair pair = server::issueTokens(*lease, services_->config, userId);
    transaction.commit();
    return {pair.accessToken, pair.refreshToken};
}

std::optional<std::int64_t> CloudServerBridge::authenticate(const std::string& accessToken)
{
    const std::optional<server::Caller> caller = server::authenticate(*store_, accessToken);
    return caller ? std::optional(caller->userId) : std::nullopt;
}

// The store knows tokens by their hash, so the text is hashed to find the row. The expiry is put a
// second into the past, and the row itself stays.
void CloudServerBridge::expireAccessToken(const std::string& accessToken)
{
    server::Store::Lease lease = store_->connection();
    lease->exec("UPDATE access_tokens SET expires_at = ? WHERE token_hash = ?",
                {server::nowMs() - 1000, server::tokenHash(accessToken)});
}

// Both steps are needed: revoking the families stops refreshes, and deleting the access tokens
// stops those already issued. One commit makes them take effect together.
void CloudServerBridge::revokeEveryLogin()
{
    server::Store::Lease lease = store_->connection();
    server::SqlTransaction transaction(*lease);
    lease->exec("UPDATE token_families SET revoked = 1");
    lease->exec("DELETE FROM access_tokens");
    transaction.commit();
}

QString CloudServerBridge::addWork(qint64 ownerId, const QString& title, const QString& fileName, qint64 byteSize)
{
    // The rows a first upload leaves, its file aside: the overview counts and lists works without
    // reading them.
    server::Store::Lease lease = store_->connection();
    // The suffix is lowered before the lookup, so "Stage.PNG" is looked up as "png". A type the
    // store does not know is stored as kind "file".
    const std::optional<server::UploadType> type = server::uploadTypeFor(*lease, QFileInfo(fileName).suffix().toLower().toStdString());
    const std::string id = server::newUuid();
    const std::string versionId = server::newUuid();
    const std::int64_t now = server::nowMs();
    // With no content to hash, the digest comes from the file name: works with equal file names
    // get equal digests, whatever their `byteSize`.
    const std::string digest =
        QCryptographicHash::hash(fileName.toUtf8(), QCryptographicHash::Sha256).toHex().toStdString();
    // The two rows refer to each other, so the work goes in without a current version, the version
    // then names the work, and the update closes the circle.
    lease->exec("INSERT INTO assets (id, owner_id, title, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                {id, std::int64_t{ownerId}, title.toStdString(), now, now});
    lease->exec("INSERT INTO asset_versions (id, asset_id, number, kind, original_name, byte_size, sha256, metadata, "
                "uploaded_by, created_at) VALUES (?, ?, 1, ?, ?, ?, ?, '{}', ?, ?)",
                {versionId, id, type ? type->kind : std::string("file"), fileName.toStdString(), std::int64_t{byteSize},
                 digest, std::int64_t{ownerId}, now});
    lease->exec("UPDATE assets SET current_version_id = ? WHERE id = ?", {versionId, id});
    return QString::fromStdString(id);
}

// Writes the installer into the bridge's folder, where it lasts as long as the bridge, and has the
// catalogue import it by path. Publishing the same product, channel and version again overwrites
// the file.
void CloudServerBridge::publishRelease(const CloudUpdateRelease& release)
{
    const QString path = folder_.filePath(QStringLiteral("release-%1-%2-%3.exe").arg(release.product, release.channel, release.version));
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(release.installer) != release.installer.size())
        throw std::runtime_error("cannot write the installer of a test release");
    // Closing flushes the buffered bytes, so the import finds the complete installer.
    out.close();
    const json::object item{{"product", release.product.toStdString()},
                            {"platform", release.channel.toStdString()},
                            {"version", release.version.toStdString()},
                            {"file", path.toStdString()},
                            {"file_name", "Orvane_Setup_" + release.version.toStdString() + ".exe"},
                            {"release_notes", "Orvane " + release.version.toStdString()}};
    server::importCatalog(*services_, json::object{{"releases", json::array{item}}});
}

// Replaces the whole list: the old rows go first, and an empty array leaves none.
void CloudServerBridge::publishAnnouncements(const QJsonArray& records)
{
    {
        // The inner block gives the connection back before the import, which works on the store
        // through the services.
        server::Store::Lease lease = store_->connection();
        lease->exec("DELETE FROM announcements");
    }
    if (records.isEmpty())
        return;
    // The service lists the newest first: each record a minute older than the one before it.
    const QDateTime newest = QDateTime::currentDateTimeUtc().addSecs(-60);
    json::array items;
    for (qsizetype i = 0; i < records.size(); ++i) {
        QJsonObject record = records.at(i).toObject();
        // Overrides any time the record carried: record 0 is dated one minute ago, record 1 two
        // minutes and record 2 three, so newest first equals the array's order and no time lies in
        // the future.
        record.insert(QStringLiteral("published_at"), newest.addSecs(-60 * i).toString(Qt::ISODate));
        items.push_back(jsonOf(record));
    }
    server::importCatalog(*services_, json::object{{"announcements", std::move(items)}});
}

} // namespace orvane::test
