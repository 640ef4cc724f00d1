#pragma once

#include "contract/Router.h"

namespace orvane::server {

// The routes of contacts and of the community (growth, shop, orders, notifications).
void addContactsRoutes(Router& router);
void addCommunityRoutes(Router& router);
// Both, for the service's route table.
void addSocialRoutes(Router& router);

} // namespace orvane::server
