#pragma once

#include <QJsonObject>

namespace orvane::test {

// A complete reply of the overview's statistics, for the client's handling of one: seven days
// ending on 2026-03-07, two types, one member's storage and one recent work.
QJsonObject sampleDashboardReply();

} // namespace orvane::test
