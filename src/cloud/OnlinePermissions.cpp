/*
 * Filters server replies down to what the viewer's online permissions allow. Both the viewer's and
 * each record's permissions are first brought to a checked form, then intersected flag by flag,
 * and each remaining flag opens its own group of keys for copying. Presence records are built up
 * from an empty object, so a key not named here never gets through, while the surrounding reply is
 * copied whole and has parts removed or replaced.
 */
#include "cloud/OnlinePermissions.h"

#include <QJsonArray>

#include <initializer_list>

namespace orvane {

namespace {

// Both the normalising loop and the intersection run over this list, so a flag absent from it
// would count as not permitted in parsePresenceReply.
const char* const kFlags[] = {"members", "guests", "pc", "mobile", "geo", "sessions"};

void copyKeys(const QJsonObject& from, QJsonObject& to, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        const QString name = QLatin1String(key);
        // A missing key stays missing instead of turning up as a null value.
        if (from.contains(name))
            to.insert(name, from.value(name));
    }
}

bool flag(const QJsonObject& permissions, const char* name)
{
    return permissions.value(QLatin1String(name)).toBool(false);
}

QJsonArray visibleSoftware(const QJsonArray& entries, const QJsonObject& permitted)
{
    QJsonArray kept;
    for (const QJsonValue& value : entries) {
        const QJsonObject entry = value.toObject();
        const QString client = entry.value(QLatin1String("client")).toString();
        // Each client depends on its own flag; an entry with another client name is left out
        // whatever the flags say.
        const bool visible = (client == QLatin1String("orvane-qt") && flag(permitted, "pc"))
            || (client == QLatin1String("tavimo") && flag(permitted, "mobile"));
        if (!visible)
            continue;
        QJsonObject shown;
        copyKeys(entry, shown, {"client", "name", "state", "state_label"});
        if (flag(permitted, "sessions"))
            copyKeys(entry, shown,
                     {"device_type", "device_label", "active_devices", "platform", "app_version", "last_report_at"});
        kept.push_back(shown);
    }
    return kept;
}

} // namespace

// For example, scope "team" with guests, members and sessions true but pc and mobile false gives
// members alone: guests need the platform scope, and sessions need at least one of the two device
// flags.
QJsonObject normalizeOnlinePermissions(const QJsonObject& permissions)
{
    const QString scope = permissions.value(QLatin1String("scope")).toString();
    if (scope != QLatin1String("self") && scope != QLatin1String("team") && scope != QLatin1String("platform"))
        return {};
    QJsonObject normalized{{QStringLiteral("scope"), scope}};
    for (const char* name : kFlags) {
        const QJsonValue value = permissions.value(QLatin1String(name));
        // Only a real JSON true counts; 1 or "true" becomes false.
        normalized.insert(QLatin1String(name), value.isBool() && value.toBool());
    }
    if (scope != QLatin1String("platform"))
        normalized.insert(QStringLiteral("guests"), false);
    if (!flag(normalized, "pc") && !flag(normalized, "mobile"))
        normalized.insert(QStringLiteral("sessions"), false);
    return normalized;
}

QJsonObject parsePresenceReply(const QJsonObject& record, const QJsonObject& viewerPermissions)
{
    const QJsonObject viewer = normalizeOnlinePermissions(viewerPermissions);
    const QJsonObject target =
        normalizeOnlinePermissions(record.value(QLatin1String("permissions")).toObject());
    // The scopes must be equal, not merely wide enough: a "platform" viewer gets nothing from a
    // "team" record.
    if (viewer.isEmpty() || target.isEmpty() || viewer.value(QLatin1String("scope")) != target.value(QLatin1String("scope")))
        return {};
    QJsonObject permitted{{QStringLiteral("scope"), viewer.value(QLatin1String("scope"))}};
    bool any = false;
    // A viewer with members and pc meeting a record with pc and geo keeps only pc. With no common
    // flag the result is empty, without even the scope or update time.
    for (const char* name : kFlags) {
        const bool both = flag(viewer, name) && flag(target, name);
        permitted.insert(QLatin1String(name), both);
        any = any || both;
    }
    if (!any)
        return {};

    QJsonObject shown{{QStringLiteral("permissions"), permitted}};
    copyKeys(record, shown, {"scope", "scope_label", "updated_at", "offline_after_seconds"});
    if (flag(permitted, "members"))
        copyKeys(record, shown, {"online", "online_label", "last_seen_at", "total", "offline", "member_online"});
    if (flag(permitted, "guests"))
        copyKeys(record, shown, {"guest_online", "guests_included"});
    if (flag(permitted, "pc"))
        copyKeys(record, shown, {"pc_open", "pc_online", "pc_closed", "qt_runtime_online"});
    if (flag(permitted, "mobile"))
        copyKeys(record, shown, {"mobile_open", "mobile_online", "mobile_closed", "mobile_runtime_online"});
    if (flag(permitted, "geo"))
        copyKeys(record, shown, {"geo"});
    const QJsonArray software = visibleSoftware(record.value(QLatin1String("software")).toArray(), permitted);
    if (!software.isEmpty())
        shown.insert(QStringLiteral("software"), software);
    if (flag(permitted, "sessions"))
        copyKeys(record, shown, {"sessions"});
    return shown;
}

QJsonObject applyOnlinePermissions(const QJsonObject& reply, const QJsonObject& viewerPermissions)
{
    // Valid permissions at the top level mean that the reply is itself a presence record;
    // otherwise the records are looked for under "presence" and "results".
    if (!normalizeOnlinePermissions(reply.value(QLatin1String("permissions")).toObject()).isEmpty())
        return parsePresenceReply(reply, viewerPermissions);

    // Viewer permissions with an unknown scope normalise to an empty object, so geo is then false
    // and the registration data goes.
    const bool geo = flag(normalizeOnlinePermissions(viewerPermissions), "geo");
    QJsonObject filtered = reply;
    if (!geo)
        filtered.remove(QStringLiteral("registration"));
    // The key stays even when nothing in the record is visible; its value is then an empty object.
    if (filtered.contains(QLatin1String("presence")))
        filtered.insert(QStringLiteral("presence"),
                        parsePresenceReply(filtered.value(QLatin1String("presence")).toObject(), viewerPermissions));
    if (filtered.contains(QLatin1String("results"))) {
        QJsonArray results;
        for (const QJsonValue& value : filtered.value(QLatin1String("results")).toArray()) {
            // Elements that are not records pass as they are: the filter only ever drops keys.
            if (!value.isObject()) {
                results.push_back(value);
                continue;
            }
            QJsonObject element = value.toObject();
            if (!geo)
                element.remove(QStringLiteral("registration"));
            // A row with "user_id" and "permissions" but no "username" is a presence record
            // itself. Other rows can only carry one under "presence".
            const bool presenceRecord = element.contains(QLatin1String("user_id"))
                && element.contains(QLatin1String("permissions")) && !element.contains(QLatin1String("username"));
            if (presenceRecord) {
                // parsePresenceReply does not copy "user_id", so it is saved before the call and
                // put back after. A fully hidden row therefore still says whose it is.
                const QJsonValue userId = element.value(QLatin1String("user_id"));
                element = parsePresenceReply(element, viewerPermissions);
                element.insert(QStringLiteral("user_id"), userId);
            } else if (element.contains(QLatin1String("presence"))) {
                element.insert(QStringLiteral("presence"),
                               parsePresenceReply(element.value(QLatin1String("presence")).toObject(), viewerPermissions));
            }
            results.push_back(element);
        }
        filtered.insert(QStringLiteral("results"), results);
    }
    return filtered;
}

} // namespace orvane
