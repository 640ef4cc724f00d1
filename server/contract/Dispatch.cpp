#include "contract/Hook.h"
#include "contract/Services.h"
#include "store/Metrics.h"
#include "store/Store.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace orvane::server {

namespace {

Hook<CallerLookup>& callerLookup()
{
    static Hook<CallerLookup> hook;
    return hook;
}

constexpr std::int64_t kStaleClaimMs = 3600'000;
// A run that keeps no reply gives its claim up, and only its own: a claim another process took
// over (its run going on there) stays that run's.
constexpr const char* kDropOwnClaim =
    "DELETE FROM idempotent_replies WHERE user_id = ? AND idem_key = ? AND status = 0 AND content_type = ?";

// For the tests of a process killed between a request's effect and its reply: a run of the
// idempotency key that ORVANE_SERVER_TEST_HOLD_KEY names says so on stderr once its route
// returned, and waits there until the process is killed. Unset, this costs one comparison.
void holdForTest(const std::string& key)
{
    static const std::string held = [] {
        const char* value = std::getenv("ORVANE_SERVER_TEST_HOLD_KEY");
        return std::string(value ? value : "");
    }();
    if (held.empty() || key != held)
        return;
    std::fprintf(stderr, "holding the reply of idempotency key %s\n", key.c_str());
    std::fflush(stderr);
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// The route with idempotent replay: the first answer of a key is kept (unless it is a failure
// of the service) and answered again to a repeat of the same request.
Reply runIdempotent(Services& services, const Route& route, Request& request, const std::string& key)
{
    const std::string fingerprint = request.method + " " + request.path;
    const std::int64_t user = request.caller.userId;
    // A claim holds the mark of the process that runs it until its answer replaces it.
    const std::string mark = services.store.processMark();
    {
        Store::Lease lease = services.store.connection();
        const std::int64_t now = nowMs();
        // Claims the key (status 0), or finds the answer kept for it.
        lease->exec("DELETE FROM idempotent_replies WHERE user_id = ? AND idem_key = ? AND status = 0 AND created_at < ?",
                    {user, key, now - kStaleClaimMs});
        const std::int64_t claimed = lease->exec(
            "INSERT INTO idempotent_replies (user_id, idem_key, fingerprint, status, content_type, body, created_at) "
            "VALUES (?, ?, ?, 0, ?, ?, ?) ON CONFLICT (user_id, idem_key) DO NOTHING",
            {user, key, fingerprint, mark, SqlBlob{}, now});
        if (claimed == 0) {
            const std::optional<SqlRow> stored = lease->queryOne(
                "SELECT fingerprint, status, content_type, body FROM idempotent_replies WHERE user_id = ? AND idem_key = ?",
                {user, key});
            if (!stored)
                return Reply::error(409, "请求处理中，请稍候。", "idempotency_in_progress");
            if (stored->text(0) != fingerprint)
                return Reply::error(422, "幂等键已用于其他请求。", "idempotency_conflict");
            if (stored->integer(1) == 0) {
                // A claim of a process that ended (this service's earlier run, or another instance
                // on the database) was cut off by its end: nothing runs it now, so this repeat
                // takes it over and runs the request. One of a process that runs is in progress.
                const bool orphaned = !services.store.processRuns(stored->text(2))
                    && lease->exec("UPDATE idempotent_replies SET content_type = ?, created_at = ? WHERE user_id = ? "
                                   "AND idem_key = ? AND status = 0 AND content_type = ?",
                                   {mark, now, user, key, stored->text(2)})
                        == 1;
                if (!orphaned)
                    return Reply::error(409, "请求处理中，请稍候。", "idempotency_in_progress");
            } else {
                Reply replay;
                replay.status = static_cast<int>(stored->integer(1));
                replay.contentType = stored->text(2);
                replay.body = stored->text(3);
                replay.headers.emplace_back("Idempotent-Replayed", "true");
                return replay;
            }
        }
    }
    // The reply replaces this run's claim only: one that another process took over is not ours.
    const auto keep = [user, key, mark](SqlConnection& connection, const Reply& reply) {
        if (connection.exec("UPDATE idempotent_replies SET status = ?, content_type = ?, body = ? WHERE user_id = ? "
                            "AND idem_key = ? AND status = 0 AND content_type = ?",
                            {std::int64_t{reply.status}, reply.contentType, SqlBlob{reply.body}, user, key, mark})
            != 1)
            throw ApiError(409, "请求处理中，请稍候。", "idempotency_in_progress");
    };
    request.keepReply = [&request, keep](SqlConnection& connection, const Reply& reply) {
        keep(connection, reply);
        request.replyKept = true;
    };
    Reply reply;
    try {
        reply = route.handler(services, request);
    } catch (...) {
        Store::Lease lease = services.store.connection();
        lease->exec(kDropOwnClaim, {user, key, mark});
        throw;
    }
    holdForTest(key);
    if (request.replyKept)
        return reply;
    Store::Lease lease = services.store.connection();
    if (reply.status >= 500 || reply.file)
        lease->exec(kDropOwnClaim, {user, key, mark});
    else
        keep(*lease, reply);
    return reply;
}

} // namespace

namespace {

Reply run(Services& services, const Route& route, Request& request);

} // namespace

Reply storeFailure(const StoreError& error)
{
    recordStoreError(storeErrorKindName(error.kind()));
    Reply reply;
    switch (error.kind()) {
    case StoreError::Kind::Full:
        reply = Reply::error(507, "服务器存储空间不足，请稍后再试。", "insufficient_storage");
        break;
    case StoreError::Kind::Busy:
        reply = Reply::error(503, "服务器繁忙，请稍后再试。", "busy");
        reply.headers.emplace_back("Retry-After", "1");
        break;
    case StoreError::Kind::ReadOnly:
        reply = Reply::error(503, "服务器暂时只能读取，请稍后再试。", "read_only");
        break;
    case StoreError::Kind::NotWritable:
        reply = Reply::error(503, "服务器的文件存储目前无法写入，上传暂不可用；请告知服务器管理员。", "store_not_writable");
        break;
    default:
        reply = Reply::error(500, "服务器内部错误。", "server_error");
        break;
    }
    reply.logNote = error.what();
    return reply;
}

void setCallerLookup(CallerLookup lookup)
{
    callerLookup().lend(std::move(lookup));
}

Reply dispatch(Services& services, const Route& route, Request& request)
{
    Reply reply = run(services, route, request);
    // Events are only told once what the request wrote is committed; a failed request's events
    // were rolled back with it, and waking a channel for nothing costs one look at the log.
    services.events.notify(request.wake);
    return reply;
}

namespace {

// The caller from the bearer token and the route's access rule: the refusal, or nothing.
std::optional<Reply> admitCaller(Services& services, const Route& route, Request& request)
{
    const std::string token = bearerToken(request);
    if (!token.empty()) {
        const CallerLookup authenticate = callerLookup().get();
        if (std::optional<Caller> caller = authenticate ? authenticate(services.store, token) : std::nullopt)
            request.caller = std::move(*caller);
    }
    // A token that no longer holds is refused on every route, also where anyone may ask: a
    // client that took the answer for an anonymous one would never refresh, and would read
    // its own private works as missing.
    if (!token.empty() && !request.caller.signedIn())
        return Reply::error(401, "令牌无效或已过期。", "token_not_valid");
    if (route.access != Access::Anyone && !request.caller.signedIn())
        return Reply::error(401, "身份认证信息未提供。", "not_authenticated");
    if (route.access == Access::Admin && !request.caller.admin)
        return Reply::error(403, "无权执行此操作。", "permission_denied");
    return std::nullopt;
}

// A route that reads its caller itself: refused as the dispatch would refuse it.
Reply runReadingCaller(const Route& route, Services& services, Request& request)
{
    const bool tokenGiven = !bearerToken(request).empty();
    if (tokenGiven || route.access == Access::Anyone) {
        Reply reply = route.handler(services, request);
        if (!tokenGiven || request.caller.signedIn())
            return reply;
        request.caller = Caller{};
        return Reply::error(401, "令牌无效或已过期。", "token_not_valid");
    }
    return Reply::error(401, "身份认证信息未提供。", "not_authenticated");
}

// Runs `work`, turning every failure into its reply.
template <class Work>
Reply guarded(Work work)
{
    try {
        return work();
    } catch (const ApiError& error) {
        Reply reply = Reply::error(error.status(), error.detail(), error.code());
        reply.headers.insert(reply.headers.end(), error.headers.begin(), error.headers.end());
        return reply;
    } catch (const StoreError& error) {
        return storeFailure(error);
    } catch (const std::exception& error) {
        Reply reply = Reply::error(500, "服务器内部错误。", "server_error");
        reply.logNote = error.what();
        return reply;
    }
}

Reply run(Services& services, const Route& route, Request& request)
{
    return guarded([&] {
        if (route.storeFree)
            return route.handler(services, request);
        if (route.readsCallerItself)
            return runReadingCaller(route, services, request);
        // The caller is read before the request's read scope begins, with the loop's other short
        // reads where there are such.
        if (std::optional<Reply> refusal = admitCaller(services, route, request))
            return std::move(*refusal);
        std::optional<Store::ReadScope> reading;
        if (route.readsOnly)
            reading.emplace(services.store);
        const std::optional<std::string> key = request.header("idempotency-key");
        if (route.idempotent && key && !key->empty() && key->size() <= 200)
            return runIdempotent(services, route, request, *key);
        return route.handler(services, request);
    });
}

} // namespace

std::optional<Reply> checkDeclaredBody(Services& services, const Route& route, Request& request,
                                       std::uint64_t declaredBytes)
{
    if (!route.checkDeclaredBody)
        return std::nullopt;
    bool refused = true;
    Reply reply = guarded([&] {
        if (std::optional<Reply> refusal = admitCaller(services, route, request))
            return std::move(*refusal);
        // A repeat of a request already answered gets that answer again, whatever room is left.
        const std::optional<std::string> key = request.header("idempotency-key");
        if (route.idempotent && key && !key->empty() && key->size() <= 200) {
            Store::Lease lease = services.store.connection();
            if (lease->queryOne("SELECT 1 FROM idempotent_replies WHERE user_id = ? AND idem_key = ?",
                                {request.caller.userId, *key})) {
                refused = false;
                return Reply{};
            }
        }
        route.checkDeclaredBody(services, request, declaredBytes);
        refused = false;
        return Reply{};
    });
    if (!refused)
        return std::nullopt;
    return reply;
}

} // namespace orvane::server
