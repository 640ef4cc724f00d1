// The service's route table, on top of every area: each area's route files in turn. The order is
// the table's: where two patterns match a path with as many literal segments, the earlier wins.

#include "contract/Services.h"
#include "contract/accounts/AccountRoutes.h"
#include "contract/accounts/Authentication.h"
#include "contract/assets/AssetLinks.h"
#include "contract/assets/AssetRoutes.h"
#include "contract/catalog/CatalogRoutes.h"
#include "contract/interop/InteropRoutes.h"
#include "contract/social/SocialRoutes.h"
#include "contract/teams/TeamRoutes.h"

namespace orvane::server {

void addAllRoutes(Router& router)
{
    // What the kernel and the lower areas ask of the areas above them.
    registerAccountHooks();
    registerAssetHooks();

    addHealthRoutes(router);
    addAuthRoutes(router);
    addAccountRoutes(router);
    addMemberRoutes(router);
    addCatalogRoutes(router);
    addAssetListRoutes(router);
    addAssetFileRoutes(router);
    addAssetShareRoutes(router);
    addAvatarRoutes(router);
    addDashboardRoutes(router);
    addViewerRoutes(router);
    addSocialRoutes(router);
    addInteropRoutes(router);
}

} // namespace orvane::server
