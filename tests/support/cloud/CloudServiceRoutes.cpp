/*
 * Parses request bodies leniently, so handlers see missing keys rather than parse errors.
 */
#include "support/cloud/CloudServiceRoutes.h"

#include <QJsonDocument>

namespace orvane::test {

QJsonObject requestJson(const CloudServiceRequest& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

} // namespace orvane::test
