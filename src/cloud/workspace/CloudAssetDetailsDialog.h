#pragma once

#include <QJsonObject>

#include <memory>

class QWidget;

namespace orvane {

class CloudClient;
class Prompter;

// The details of one cloud work ("CloudAssetDetails", run through the prompter): preview, a one to
// five star rating and, for its owner, the contribution for review. Returns when it is closed;
// nothing when the asset's "id" is not a UUID.
void showCloudAssetDetails(std::shared_ptr<CloudClient> client, const QJsonObject& asset, QWidget* parent,
                           Prompter& prompter);

} // namespace orvane
