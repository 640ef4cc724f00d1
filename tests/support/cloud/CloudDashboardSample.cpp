/*
 * Builds one fixed JSON reply whose figures agree with each other, so a consumer that adds them up
 * or compares them finds no contradiction.
 */
#include "support/cloud/CloudDashboardSample.h"

#include <QDate>
#include <QJsonArray>

namespace orvane::test {

QJsonObject sampleDashboardReply()
{
    QJsonArray days;
    const QDate today(2026, 3, 7);
    // Counts down so the oldest day comes first: i = 6 gives 2026-03-01 and i = 0 gives
    // 2026-03-07. The last day alone counts 2, so a reversed or shifted series shows.
    for (int i = 6; i >= 0; --i)
        days.push_back(QJsonObject{{"date", today.addDays(-i).toString(Qt::ISODate)}, {"count", i == 0 ? 2 : 1}});
    const auto counted = [](const char* label, int count) { return QJsonObject{{"label", label}, {"count", count}}; };
    // Keep the sums when editing: 2 + 1 + 0 + 1 = 4 accounts, types 3 + 2 and statuses 4 + 1 = 5
    // resources, 1536 + 512 = 2048 bytes used, and 1048576 - 2048 = 1046528 free.
    return QJsonObject{
        {"scope_label", "Personal overview"},
        {"account_stats",
         QJsonObject{{"total", 4}, {"verified", 2}, {"pending", 1}, {"paused", 0}, {"unverified", 1}}},
        {"resource_count", 5},
        {"trash_count", 1},
        {"public_count", 2},
        {"version_count", 9},
        {"used_bytes", 2048},
        {"quota_bytes", 1048576},
        {"free_bytes", 1046528},
        {"original_bytes", 1536},
        {"derived_bytes", 512},
        {"types", QJsonArray{counted("project", 3), counted("image", 2)}},
        {"statuses", QJsonArray{counted("ready", 4), counted("failed", 1)}},
        {"roles", QJsonArray{counted("member", 3), counted("moderator", 1)}},
        {"days", days},
        {"capacity", QJsonArray{QJsonObject{{"display_name", "Ann"}, {"username", "ann"}, {"used_bytes", 1024},
                                            {"quota_bytes", 4096}}}},
        {"recent_assets",
         QJsonArray{QJsonObject{{"id", "0b7d1c52-5d0c-4d9c-9d7b-3f1a2b3c4d5e"},
                                {"title", "Stage"},
                                {"owner", QJsonObject{{"username", "ann"}}},
                                {"current_version", QJsonObject{{"byte_size", 2048}}}}}},
    };
}

} // namespace orvane::test
