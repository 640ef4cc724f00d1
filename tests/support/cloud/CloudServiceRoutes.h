#pragma once

#include "support/cloud/CloudServiceTypes.h"

#include <QJsonObject>

namespace orvane::test {

// The JSON object of a request body; empty when the body is not one.
QJsonObject requestJson(const CloudServiceRequest& request);

} // namespace orvane::test
