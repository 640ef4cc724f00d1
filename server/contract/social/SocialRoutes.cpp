/*
 * Registers the contact routes, then the community routes, on the one router it is given.
 */
#include "contract/social/SocialRoutes.h"

namespace orvane::server {

void addSocialRoutes(Router& router)
{
    addContactsRoutes(router);
    addCommunityRoutes(router);
}

} // namespace orvane::server
