/*
 * Serves fixed bytes at one path by adding a GET route whose handler keeps its own copy, so the
 * caller's array may go.
 */
#include "support/cloud/ServerSeedsAssets.h"

#include "support/cloud/TestCloudService.h"

namespace orvane::test {

void hostFile(TestCloudService& service, const QString& path, const QByteArray& bytes)
{
    service.addRoute({"GET", path, CloudRouteAccess::Anyone,
                      [bytes](CloudServiceState&, const CloudRouteCall&) {
                          return CloudServiceReply{200, bytes, "application/octet-stream", {}};
                      }});
}

} // namespace orvane::test
