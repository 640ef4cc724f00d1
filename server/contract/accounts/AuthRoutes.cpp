// Sign-in, registration, token refresh, the own account and sign-out.

#include "contract/accounts/AccountRoutes.h"

#include "contract/Secrets.h"
#include "contract/Services.h"
#include "contract/accounts/Accounts.h"
#include "contract/accounts/Authentication.h"
#include "contract/interop/InteropEndpoints.h"
#include "contract/teams/Team.h"
#include "store/Metrics.h"
#include "store/Store.h"

#include <algorithm>
#include <cctype>

namespace orvane::server {

namespace {

// Failed sign-ins: the first few are free; after that each one doubles the wait before the next
// try (1 s up to 5 min), and a try while it lasts answers 429 with Retry-After. Two counts:
// - the address's: every failure from it; while it waits, nothing is tried from there;
// - the account's: failures from addresses where the account did not sign in successfully
//   within 30 days. While it waits, an address of that kind that failed within the hour is not
//   heard for the account. A correct password from an address without recent failures (the
//   owner somewhere new) or from one the account signed in from lately is never refused because
//   of failures elsewhere, so nobody can keep the owner out by failing on purpose.
// An hour without failures clears a count; a success clears none (it would let a guesser who has
// an account of their own clear their address's count).
constexpr int kFreeFailuresPerAccount = 5;
constexpr int kFreeFailuresPerAddress = 20;
constexpr std::int64_t kLongestWaitMs = 300'000;
constexpr std::int64_t kForgetAfterMs = 3600'000;
constexpr std::int64_t kKnownAddressMs = 30LL * 24 * 3600'000;

MetricCounter& signInFailures =
    MetricRegistry::global().counters("orvane_sign_in_failures_total", "Sign-ins refused for a wrong name or password.")
        .counter();
MetricCounter& signInThrottles =
    MetricRegistry::global()
        .counters("orvane_sign_in_throttled_total", "Sign-ins refused because too many tries failed before them.")
        .counter();

struct Throttle {
    std::string key;
    int freeFailures;
};

Throttle accountThrottle(const std::string& identifier)
{
    return {"account:" + accountKey(identifier), kFreeFailuresPerAccount};
}

Throttle addressThrottle(const std::string& address)
{
    return {"address:" + address, kFreeFailuresPerAddress};
}

// Seconds until a try is allowed; 0 when it is.
std::int64_t waitBeforeTry(SqlConnection& connection, const Throttle& throttle)
{
    const std::optional<SqlRow> row =
        connection.queryOne("SELECT blocked_until FROM sign_in_failures WHERE throttle_key = ?", {throttle.key});
    const std::int64_t wait = row ? row->integer(0) - nowMs() : 0;
    return wait <= 0 ? 0 : (wait + 999) / 1000;
}

bool failedLately(SqlConnection& connection, const Throttle& throttle)
{
    return connection
        .queryOne("SELECT 1 FROM sign_in_failures WHERE throttle_key = ? AND failures > 0 AND updated_at > ?",
                  {throttle.key, nowMs() - kForgetAfterMs})
        .has_value();
}

bool signedInFrom(SqlConnection& connection, std::int64_t userId, const std::string& address)
{
    return connection
        .queryOne("SELECT 1 FROM sign_in_addresses WHERE user_id = ? AND address = ? AND signed_in_at > ?",
                  {userId, address, nowMs() - kKnownAddressMs})
        .has_value();
}

void countFailure(SqlConnection& connection, const Throttle& throttle)
{
    const std::int64_t now = nowMs();
    std::int64_t failures = 1;
    if (const std::optional<SqlRow> row = connection.queryOne(
            "SELECT failures, updated_at FROM sign_in_failures WHERE throttle_key = ?", {throttle.key})) {
        if (now - row->integer(1) < kForgetAfterMs)
            failures = row->integer(0) + 1;
    }
    std::int64_t blockedUntil = 0;
    if (failures > throttle.freeFailures) {
        const std::int64_t over = std::min<std::int64_t>(failures - throttle.freeFailures - 1, 20);
        blockedUntil = now + std::min(kLongestWaitMs, std::int64_t{1000} << over);
    }
    connection.exec("INSERT INTO sign_in_failures (throttle_key, failures, blocked_until, updated_at) "
                    "VALUES (?, ?, ?, ?) ON CONFLICT (throttle_key) DO UPDATE SET failures = excluded.failures, "
                    "blocked_until = excluded.blocked_until, updated_at = excluded.updated_at",
                    {throttle.key, failures, blockedUntil, now});
}

[[noreturn]] void throwTooManyTries(std::int64_t seconds)
{
    signInThrottles.add();
    ApiError error(429, "登录尝试过于频繁，请在 " + std::to_string(seconds) + " 秒后再试。", "throttled");
    error.headers.emplace_back("Retry-After", std::to_string(seconds));
    throw error;
}

Reply login(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    const std::string identifier = textOf(body, "identifier");
    const std::string password = textOf(body, "password");
    if (identifier.empty() || password.empty() || identifier.size() > 254 || password.size() > 1024)
        throwBadRequest("账号或密码错误。", "invalid_credentials");
    const Throttle address = addressThrottle(request.remoteAddress);
    const Throttle accountCount = accountThrottle(identifier);
    std::optional<AccountRecord> account;
    bool knownAddress = false;
    {
        // Given back before the hash: a queue of sign-ins must not hold connections meanwhile.
        Store::Lease lease = services.store.connection();
        if (const std::int64_t wait = waitBeforeTry(*lease, address); wait > 0)
            throwTooManyTries(wait);
        account = findAccount(*lease, identifier);
        knownAddress = account && signedInFrom(*lease, account->id, request.remoteAddress);
        if (!knownAddress && failedLately(*lease, address)) {
            if (const std::int64_t wait = waitBeforeTry(*lease, accountCount); wait > 0)
                throwTooManyTries(wait);
        }
    }
    bool matches = false;
    {
        // A missing account costs the same hash as a present one, so timing tells nobody which
        // names exist.
        PasswordHashing::Turn turn(services.passwordHashing, request.arrived);
        matches = verifyPassword(password, account ? account->passwordHash : dummyPasswordHash(services.config));
    }
    Store::Lease lease = services.store.connection();
    if (!account || !matches) {
        SqlTransaction transaction(*lease);
        countFailure(*lease, address);
        if (!knownAddress)
            countFailure(*lease, accountCount);
        transaction.commit();
        signInFailures.add();
        throwBadRequest("账号或密码错误。", "invalid_credentials");
    }
    if (account->approval == "pending")
        throw ApiError(403, "账号正在等待审核。", "approval_pending");
    if (account->approval == "rejected")
        throw ApiError(403, "账号未通过审核。", "approval_rejected");
    if (!account->active)
        throw ApiError(403, "账号已停用。", "account_disabled");

    SqlTransaction transaction(*lease);
    const std::int64_t now = nowMs();
    lease->exec("INSERT INTO sign_in_addresses (user_id, address, signed_in_at) VALUES (?, ?, ?) "
                "ON CONFLICT (user_id, address) DO UPDATE SET signed_in_at = excluded.signed_in_at",
                {account->id, request.remoteAddress, now});
    lease->exec("DELETE FROM sign_in_addresses WHERE user_id = ? AND signed_in_at < ?", {account->id, now - kKnownAddressMs});
    const TokenPair pair = issueTokens(*lease, services.config, account->id);
    transaction.commit();
    return Reply::json(200, json::object{{"access_token", pair.accessToken},
                                         {"refresh_token", pair.refreshToken},
                                         {"user", accountJson(*lease, services, account->id)}});
}

Reply registerUser(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    const std::string username(trimBlanks(textOf(body, "username")));
    const std::string email(trimBlanks(textOf(body, "email")));
    const std::string password = textOf(body, "password");
    if (username.empty() || email.empty() || password.empty())
        throwBadRequest("请填写账号、邮箱和密码。", "invalid_registration");
    if (const std::string problem = usernameProblem(username); !problem.empty())
        throwBadRequest(problem, "invalid_username");
    if (email.size() > 254 || email.find('@') == std::string::npos)
        throwBadRequest("邮箱格式不正确。", "invalid_email");
    if (password.size() < 8 || password.size() > 1024)
        throwBadRequest("密码至少需要 8 个字符。", "weak_password");
    if (!boolOf(body, "accept_management"))
        throwBadRequest("须同意负责人管理。", "management_not_accepted");

    std::string hash;
    {
        PasswordHashing::Turn turn(services.passwordHashing, request.arrived);
        hash = hashPassword(password, services.config.passwordCostLog2);
    }
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    if (findAccount(*lease, username))
        throwBadRequest("该账号已被注册。", "username_taken");
    if (findAccount(*lease, email))
        throwBadRequest("该邮箱已被其他账号使用。", "email_taken");
    const std::int64_t id = createAccount(*lease, NewAccount{username, email, hash, "member", false, "pending", ""});
    completeRegistration(*lease, request, id, username, textOf(body, "invitation_code"));
    transaction.commit();
    return Reply::json(201, json::object{{"id", id}, {"username", username}, {"approval", "pending"}});
}

Reply refresh(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    Store::Lease lease = services.store.connection();
    TokenPair pair;
    SqlTransaction transaction(*lease);
    const Rotation rotation = rotateRefreshToken(*lease, services.config, textOf(body, "refresh_token"), &pair);
    // A reuse revokes the family: that must hold even though the answer is a refusal.
    transaction.commit();
    switch (rotation) {
    case Rotation::Rotated:
        return Reply::json(200, json::object{{"access_token", pair.accessToken}, {"refresh_token", pair.refreshToken}});
    case Rotation::Reused:
        return Reply::error(401, "刷新令牌已被使用，会话已撤销。", "token_reused");
    case Rotation::Unknown:
        break;
    }
    return Reply::error(401, "令牌无效或已过期。", "token_not_valid");
}

// Read with its caller in one statement: the dispatch refuses the request when no caller is set.
Reply me(Services& services, Request& request)
{
    std::optional<json::object> account = ownAccountJson(services.store, request);
    return account ? Reply::json(200, std::move(*account)) : Reply::noContent();
}

Reply logout(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    revokeFamily(*lease, request.caller.familyId);
    // The programs signed in with it leave their collaborations now; their peers are told.
    endEndpointsOfSignIn(*lease, request, services, request.caller.familyId);
    transaction.commit();
    return Reply::json(200, json::object{});
}

// Liveness: the process answers. It reads nothing of the store: an orchestrator that restarted
// every instance whenever the database is away would gain nothing and lose their work.
Reply health(Services&, Request&)
{
    return Reply::json(200, json::object{{"status", "ok"}});
}

// Whether this instance can serve now: its store answers (or is merely slow) and an upload's
// file can be written and kept. A load balancer takes it out while it cannot; liveness stays with
// "/healthz". Answered at once, whatever the database does: a balancer that waited for a busy
// database would take out every instance on it together.
Reply ready(Services& services, Request&)
{
    const Store::Readiness store = services.store.readiness();
    std::string problem = store.problem.empty() ? std::string() : "store: " + store.problem;
    if (problem.empty()) {
        try {
            services.store.files().checkWritable();
        } catch (const std::exception& error) {
            problem = std::string("files: ") + error.what();
        }
    }
    if (problem.empty()) {
        json::object answer{{"status", "ready"}};
        if (store.slow)
            answer["database"] = "slow";
        return Reply::json(200, std::move(answer));
    }
    Reply reply = Reply::error(503, "服务暂不可用。", "not_ready");
    reply.logNote = problem;
    return reply;
}

} // namespace

void addAuthRoutes(Router& router)
{
    Route signIn{"POST", "/api/v1/auth/login/", Access::Anyone, login};
    signIn.hashesPassword = true;
    router.add(std::move(signIn));
    Route registration{"POST", "/api/v1/auth/register/", Access::Anyone, registerUser};
    registration.hashesPassword = true;
    router.add(std::move(registration));
    router.add({"POST", "/api/v1/auth/refresh/", Access::Anyone, refresh});
    Route own{"GET", "/api/v1/auth/me/", Access::SignedIn, me};
    own.readsOnly = true;
    own.readsCallerItself = true;
    router.add(std::move(own));
    router.add({"POST", "/api/v1/auth/logout/", Access::SignedIn, logout});
}

void addHealthRoutes(Router& router)
{
    Route healthz{"GET", "/healthz", Access::Anyone, health};
    healthz.readsOnly = true;
    healthz.storeFree = true;
    router.add(std::move(healthz));
    // On the loop that received it, like liveness: never behind the queues of other requests.
    Route readyz{"GET", "/readyz", Access::Anyone, ready};
    readyz.readsOnly = true;
    readyz.storeFree = true;
    router.add(std::move(readyz));
}

} // namespace orvane::server
