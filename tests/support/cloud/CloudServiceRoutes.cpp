#include "support/cloud/CloudServiceRoutes.h"

#include <QJsonDocument>

namespace orvane::test {

QJsonObject requestJson(const CloudServiceRequest& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

std::vector<CloudRoute> defaultCloudRoutes()
{
    std::vector<CloudRoute> routes;
    addStatusRoutes(routes);
    return routes;
}

} // namespace orvane::test
