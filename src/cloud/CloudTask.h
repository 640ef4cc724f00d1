#pragma once

#include "cloud/CloudResponse.h"

#include <QFuture>

#include <functional>

class QObject;

namespace orvane {

using CloudWork = std::function<CloudResponse()>;

// Runs the work once on Qt's global thread pool and answers at once with its future. An exception
// that escapes the work becomes a failed response (status 0, its text), so whoever takes the
// result on the GUI thread never meets it.
QFuture<CloudResponse> startCloudTask(CloudWork work);

// The receiving pattern: starts the work and hands its response to `completion` on the receiver's
// thread. The watcher is a child of the receiver, so a receiver destroyed meanwhile gets nothing.
// An exception escaping the completion is logged and goes no further.
void runCloudTask(QObject* receiver, CloudWork work, std::function<void(const CloudResponse&)> completion);

} // namespace orvane
