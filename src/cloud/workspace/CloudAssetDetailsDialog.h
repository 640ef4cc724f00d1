#pragma once

#include <QJsonObject>

#include <functional>
#include <memory>

class QWidget;

namespace orvane {

class CloudClient;
class Prompter;

// The asset as its caller knows it now (an empty object when it no longer shows it).
using CloudAssetSource = std::function<QJsonObject()>;

// The details of one cloud work ("CloudAssetDetails", run through the prompter): preview, a one to
// five star rating and, for its owner, the contribution for review. Returns when it is closed;
// nothing when the asset's "id" is not a UUID. While the work is still being processed, `latest`
// (when given) is read now and then, so the preview becomes possible once the work is ready.
void showCloudAssetDetails(std::shared_ptr<CloudClient> client, const QJsonObject& asset, QWidget* parent,
                           Prompter& prompter, CloudAssetSource latest = {});

} // namespace orvane
