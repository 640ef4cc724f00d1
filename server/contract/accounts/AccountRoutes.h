#pragma once

#include "contract/Api.h"
#include "contract/accounts/Authentication.h"

#include <cstdint>
#include <optional>

namespace orvane::server {

class Router;
class Services;
class SqlConnection;

// The routes of sign-in and registration, the service's health, the own account and its avatar,
// by file.
void addHealthRoutes(Router& router);
void addAuthRoutes(Router& router);
void addAccountRoutes(Router& router);
void addAvatarRoutes(Router& router);

// The account object of the sign-in and "me" answers: the account's own fields, what its role and
// quota allow, and its growth in the community.
json::object accountJson(SqlConnection& connection, const Services& services, std::int64_t userId);
// The same of the request's caller, read with the caller in one short read; sets the request's
// caller, and leaves it unset (answering nothing) when the token does not hold.
std::optional<json::object> ownAccountJson(Store& store, Request& request);
// The statement ownAccountJson runs for an access token.
CallerStatement ownAccountStatement(const std::string& accessToken);

} // namespace orvane::server
