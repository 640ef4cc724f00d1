#pragma once

#include <QString>

namespace orvane {

// This installation's random identity (a lower-case braceless version 4 UUID) from the file at
// `path`, created on first use; an empty path means "runtime-installation.json" in the per-user
// local application data folder. Empty when the file cannot be read or created, or another
// process holds its lock file for 250 ms. A damaged file is left as it is.
QString runtimeInstallationId(const QString& path = {});

} // namespace orvane
