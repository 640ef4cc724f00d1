// Connections between two endpoints: invitations and decisions, the list, closing, the leases
// both parties renew, and what travels over an active connection: messages, file offers and
// their acknowledgements, and lamp controls relayed through the phone that announced the devices.

#include "contract/interop/InteropRoutes.h"

#include "contract/Events.h"
#include "contract/Secrets.h"
#include "contract/Services.h"
#include "contract/interop/InteropConnections.h"
#include "contract/interop/InteropEndpoints.h"
#include "contract/interop/InteropReferences.h"
#include "contract/social/Contacts.h"
#include "store/Store.h"

#include <algorithm>
#include <set>

namespace orvane::server {

namespace {

// Answers the requests on connections between two endpoints, from invitation through use to
// closing. The handlers that write open one transaction, establish that the caller's account or
// endpoint takes part, check state and scope, change rows, append events and commit last, so rows
// and events take effect together. An invitation row is pending until its target accepts or
// rejects it; acceptance fixes the granted scopes and starts a lease for each side. Messages,
// files and controls pass through recordCommand, which tells a new command from a repeat, and
// acknowledge finds its sender through the same record. Controls also depend on the device list
// that announceDevices stored for the connection and that has not yet expired.
constexpr std::string_view kScopes[] = {"message", "file", "sync", "control"};
constexpr std::string_view kControlActions[] = {"scene_play", "scene_stop", "blackout", "identify", "scene_params"};
constexpr std::int64_t kMessageUnits = 4000;
constexpr std::int64_t kAckDetailUnits = 500;
// Measured on the parameters after they are serialized again, so blanks in the request do not
// count.
constexpr std::size_t kControlParamsBytes = 4096;
constexpr std::size_t kMostDevices = 64;
// Upper bound for the expires_in a phone may ask for; a phone that stops announcing loses control
// of its devices at the latest after this time.
constexpr std::int64_t kLongestDeviceListSeconds = 90;
constexpr std::int64_t kDefaultDeviceListSeconds = 60;

// Takes the array by reference so that its length is deduced; a word added to a list above is
// accepted here with no other change.
template <std::size_t N>
bool oneOf(const std::string_view (&words)[N], std::string_view word)
{
    return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// Known scopes, each once, at least one; nothing otherwise.
std::optional<json::array> scopesOf(const json::object& body)
{
    const json::value* value = body.if_contains("scopes");
    if (!value || !value->is_array())
        return std::nullopt;
    json::array scopes;
    // Used only to detect repeats; the result keeps the order in which the client sent the scopes.
    std::set<std::string> seen;
    for (const json::value& scope : value->as_array()) {
        // One bad entry refuses the whole list instead of being dropped: ["file", "file"] fails on
        // its second entry because insert reports that nothing was added.
        if (!scope.is_string() || !oneOf(kScopes, scope.as_string()) || !seen.insert(std::string(scope.as_string())).second)
            return std::nullopt;
        scopes.push_back(scope);
    }
    if (scopes.empty())
        return std::nullopt;
    return scopes;
}

// The connection a path names; 404 unless the caller's account takes part.
ConnectionRow visibleConnection(SqlConnection& connection, const Request& request)
{
    // Checks the account only, not an endpoint. A handler that acts for one particular endpoint
    // must also check that endpoint, as decideInvitation does, or go through requireParty.
    std::optional<ConnectionRow> row = loadConnection(connection, request.params.at(0));
    if (!row || (row->sourceUser != request.caller.userId && row->targetUser != request.caller.userId))
        throwNotFound();
    return std::move(*row);
}

// Records a command of the sender; false when it was recorded before (a repeat, answered again
// without telling the peer twice). A command id the peer used already is refused.
bool recordCommand(SqlConnection& connection, const Party& party, const std::string& commandId, std::string_view kind)
{
    // The insert itself decides whether the command is new: one row added means new, none means
    // the id exists on this connection. A lookup before the insert would leave a gap in which two
    // equal requests could both count as new.
    if (connection.exec("INSERT INTO interop_commands (connection_id, command_id, sender_endpoint_id, kind, created_at) "
                        "VALUES (?, ?, ?, ?, ?) ON CONFLICT (connection_id, command_id) DO NOTHING",
                        {party.connection.id, commandId, party.endpointId, std::string(kind), nowMs()})
        == 1)
        return true;
    const std::optional<SqlRow> known = connection.queryOne(
        "SELECT sender_endpoint_id, kind FROM interop_commands WHERE connection_id = ? AND command_id = ?",
        {party.connection.id, commandId});
    // A repeat must come from the same endpoint with the same kind. If endpoint A sent id X as
    // "message", A sending X again as "message" gets false, while A sending X as "file", or the
    // peer using X at all, gets 409. The content is not compared; what the first request delivered
    // stands.
    if (!known || known->text(0) != party.endpointId || known->text(1) != kind)
        refuse(409, "指令编号已被使用。", "command_conflict");
    return false;
}

// Lists the connections on either side of which the caller's account stands, oldest first and
// whatever their status, so closed and rejected ones appear too. The id breaks ties between equal
// creation times and keeps the order stable.
Reply listConnections(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    // One time for the whole list, so that lease_ready is judged alike for each connection in it.
    const std::int64_t now = nowMs();
    json::array results;
    for (const SqlRow& found : lease->query("SELECT id FROM interop_connections WHERE source_user_id = ? OR "
                                            "target_user_id = ? ORDER BY created_at, id",
                                            {request.caller.userId, request.caller.userId})) {
        if (const std::optional<ConnectionRow> row = loadConnection(*lease, found.text(0)))
            results.push_back(connectionJson(*row, now));
    }
    return Reply::json(200, json::object{{"results", std::move(results)}});
}

// Creates a pending connection from an endpoint of the caller to another endpoint. The checks run
// from ownership through visibility and content to presence, and the first that fails decides the
// answer.
Reply invite(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    const std::string source = textOf(body, "source_endpoint_id");
    const std::string target = textOf(body, "target_endpoint_id");
    const std::string mode = textOf(body, "editing_mode");
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    if (!ownsEndpoint(*lease, request, source))
        refuse(403, "无权操作此连接。", "not_party");
    // An endpoint cannot invite itself. A malformed target, an unknown one and one whose user the
    // caller may not contact end in the same 404, so the answer does not tell them apart.
    const std::optional<SqlRow> invited = isCanonicalUuid(target) && target != source
        ? lease->queryOne("SELECT user_id, last_seen_at, channel_seen_at FROM interop_endpoints WHERE id = ?", {target})
        : std::nullopt;
    if (!invited || !mayContact(*lease, request.caller.userId, invited->integer(0)))
        throwNotFound();
    const std::optional<json::array> scopes = scopesOf(body);
    if (!scopes || (mode != "assist" && mode != "remote"))
        refuse(400, "邀请信息无效。", "invalid_invitation");
    const std::int64_t now = nowMs();
    // Checked after mayContact, so whether a device is online is disclosed only to an account that
    // may contact its user.
    if (!endpointOnline(services.config.interop, invited->integer(1), invited->integer(2), now))
        refuse(409, "对方设备不在线。", "endpoint_offline");

    // One waiting invitation per pair: the same one again is answered as it is, another one
    // replaces it.
    for (const SqlRow& found : lease->query("SELECT id FROM interop_connections WHERE status = 'pending' AND "
                                            "source_endpoint_id = ? AND target_endpoint_id = ?",
                                            {source, target})) {
        std::optional<ConnectionRow> waiting = loadConnection(*lease, found.text(0));
        if (!waiting)
            continue;
        // Arrays compare in order, so ["message", "file"] and ["file", "message"] count as
        // different invitations and the later one replaces the earlier. An invitation past its
        // expiry is not reused either, even when all else is equal.
        if (waiting->scopes == *scopes && waiting->editingMode == mode && waiting->expiresAt > now) {
            // Committed although this round changed nothing, because an earlier round of the loop
            // may have closed another invitation.
            transaction.commit();
            return Reply::json(201, connectionJson(*waiting, now));
        }
        // Shares the transaction with the insert below, so the old invitation does not end without
        // the new one taking its place.
        closeConnection(*lease, request, *waiting);
    }
    // The row is filled in memory as well as inserted, because the reply and the event are built
    // from it without reading it back. The status "pending" and the epoch 1 also stand as literals
    // in the statement; change both places together.
    ConnectionRow row;
    row.id = newUuid();
    row.status = "pending";
    row.source = source;
    row.target = target;
    row.sourceUser = request.caller.userId;
    row.targetUser = invited->integer(0);
    row.scopes = *scopes;
    row.editingMode = mode;
    // "assist": the invited side edits; "remote": the inviting side does.
    row.editor = mode == "assist" ? target : source;
    row.epoch = 1;
    // While pending, expires_at is the deadline of the invitation; decideInvitation replaces it
    // with the end of the leases.
    row.expiresAt = now + services.config.interop.invitation.count();
    lease->exec("INSERT INTO interop_connections (id, status, source_endpoint_id, target_endpoint_id, source_user_id, "
                "target_user_id, scopes, editing_mode, editor_endpoint_id, epoch, expires_at, created_at, updated_at) "
                "VALUES (?, 'pending', ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?)",
                {row.id, source, target, row.sourceUser, row.targetUser, json::serialize(row.scopes), mode, row.editor,
                 row.expiresAt, now, now});
    const json::object record = connectionJson(row, now);
    // Only the invited endpoint gets the event; the inviting one has the same record in its reply.
    appendEvent(*lease, request, target, "invitation.created", record, row.id);
    transaction.commit();
    return Reply::json(201, record);
}

// Accepts or rejects an invitation. Only the target endpoint may decide, and only its owner may
// speak for it, so the inviting side gets 403 even though it can see the connection.
Reply decideInvitation(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    ConnectionRow row = visibleConnection(*lease, request);
    const std::string endpointId = textOf(body, "endpoint_id");
    if (endpointId != row.target || !ownsEndpoint(*lease, request, endpointId))
        refuse(403, "无权操作此连接。", "not_party");
    const std::int64_t now = nowMs();
    // Expiry is noticed here, when a decision arrives. At expiresAt == now the invitation is
    // already over, which agrees with invite, where one is reused only while expiresAt > now.
    if (row.status == "pending" && row.expiresAt <= now) {
        closeConnection(*lease, request, row);
        // Must precede the refusal: refuse does not return, so the commit at the end would not be
        // reached and the closing would not be committed.
        transaction.commit();
        refuse(410, "邀请已过期。", "invitation_expired");
    }
    // Also stops a second decision, so an accepted connection cannot be rejected later or have its
    // scopes chosen again.
    if (row.status != "pending")
        refuse(409, "邀请已处理。", "invitation_decided");
    if (boolOf(body, "accept")) {
        // The scopes granted are those of the invitation that the decision names too (all of
        // them when it names none).
        json::array named;
        if (const json::value* value = body.if_contains("scopes"); value && value->is_array())
            named = value->as_array();
        json::array granted;
        // Walks the invitation and not the decision, so a decision can narrow the scopes but not
        // add any. With ["message", "file", "control"] invited and ["control", "sync"] named, the
        // result is ["control"].
        for (const json::value& scope : row.scopes) {
            if (named.empty() || std::find(named.begin(), named.end(), scope) != named.end())
                granted.push_back(scope);
        }
        // Reached when the decision names only scopes that were not offered. The invitation stays
        // pending and can still be decided.
        if (granted.empty())
            refuse(400, "邀请信息无效。", "invalid_invitation");
        // Both sides start with the same lease, so the connection is ready at once; from here each
        // side must extend its own through renewLease.
        const std::int64_t until = now + services.config.interop.connectionLease.count();
        lease->exec("UPDATE interop_connections SET status = 'active', scopes = ?, source_lease_until = ?, "
                    "target_lease_until = ?, expires_at = ?, updated_at = ? WHERE id = ?",
                    {json::serialize(granted), until, until, until, now, row.id});
        row.status = "active";
        row.scopes = std::move(granted);
        // Repeats in memory what the UPDATE wrote, because connectionJson below derives
        // lease_ready and expires_at from these fields.
        row.sourceLease = row.targetLease = row.expiresAt = until;
    } else {
        lease->exec("UPDATE interop_connections SET status = 'rejected', updated_at = ? WHERE id = ?", {now, row.id});
        row.status = "rejected";
    }
    // Both endpoints get the record after the decision, so the inviting side learns of acceptance
    // and rejection through the same event.
    const json::object record = connectionJson(row, now);
    emitToParties(*lease, request, row, "connection.changed", json::object{{"connection", record}});
    transaction.commit();
    return Reply::json(200, record);
}

// Any endpoint of either account may close, since only the account is checked. Closing a
// connection that has ended already changes nothing, sends no event and still answers 200 with its
// record, so a client may repeat the request.
Reply closeConnectionRoute(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    ConnectionRow row = visibleConnection(*lease, request);
    closeConnection(*lease, request, row);
    transaction.commit();
    return Reply::json(200, connectionJson(row, nowMs()));
}

// Extends the lease of the calling side only; the other side's stays as it is, so one party cannot
// keep the connection ready for both.
Reply renewLease(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const Party party = requireParty(*lease, request, request.params.at(0), textOf(body, "endpoint_id"));
    requireActive(party.connection);
    const std::int64_t until = nowMs() + services.config.interop.connectionLease.count();
    const bool source = party.endpointId == party.connection.source;
    // The connection is ready only as long as both leases run, so the earlier end is stored and
    // returned. With a new lease up to 130000 and the peer's ending at 115000, the caller is told
    // 115000, and the time moves on only when the peer renews too.
    const std::int64_t first = std::min(until, source ? party.connection.targetLease : party.connection.sourceLease);
    lease->exec(source ? "UPDATE interop_connections SET source_lease_until = ?, expires_at = ? WHERE id = ?"
                       : "UPDATE interop_connections SET target_lease_until = ?, expires_at = ? WHERE id = ?",
                {until, first, party.connection.id});
    transaction.commit();
    return Reply::json(200, json::object{{"expires_at", isoTime(first)}});
}

// Sends a text to both endpoints; the sender's own gets the event as well. A repeat gets the same
// 201 without a second event, so a client that lost the reply can resend under the same
// command_id.
Reply postMessage(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const Party party = requireParty(*lease, request, request.params.at(0), textOf(body, "endpoint_id"));
    requireActive(party.connection, "message");
    const std::string commandId = canonicalId(body, "command_id");
    const std::string text = textOf(body, "text");
    // Text of blanks alone is refused, but the text is passed on untrimmed; trimBlanks serves the
    // test only.
    if (commandId.empty() || trimBlanks(text).empty() || !textFits(text, kMessageUnits))
        refuse(400, "消息无效。", "invalid_message");
    if (recordCommand(*lease, party, commandId, "message")) {
        emitToParties(*lease, request, party.connection, "message.created",
                      json::object{{"endpoint_id", party.endpointId},
                                   {"command_id", commandId},
                                   {"text", text},
                                   {"created_at", isoTime(nowMs())}});
    }
    transaction.commit();
    return Reply::json(201, json::object{{"command_id", commandId}});
}

// Offers a file by reference; the event carries the reference and no file content. Unlike a
// message it goes to the peer alone.
Reply offerFile(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const Party party = requireParty(*lease, request, request.params.at(0), textOf(body, "endpoint_id"));
    requireActive(party.connection, "file");
    const std::string commandId = canonicalId(body, "command_id");
    const std::string purpose = textOf(body, "purpose");
    const json::value* reference = body.if_contains("reference");
    if (commandId.empty() || (purpose != "open" && purpose != "preview") || !reference || !reference->is_object())
        refuse(400, "文件信息无效。", "invalid_file");
    // Done before the command is recorded, so a reference that cannot be pinned does not use up
    // the command id. The event carries the pinned form, not the object the client sent.
    const std::optional<json::object> pinned = pinReference(*lease, party.connection, reference->as_object());
    if (!pinned)
        refuse(400, "文件信息无效。", "invalid_file");
    if (recordCommand(*lease, party, commandId, "file")) {
        appendEvent(*lease, request, party.peerId, "file.offered",
                    json::object{{"command_id", commandId},
                                 {"endpoint_id", party.endpointId},
                                 {"reference", *pinned},
                                 {"expires_at", isoTime(nowMs() + services.config.interop.fileOffer.count())},
                                 {"purpose", purpose}},
                    party.connection.id);
    }
    transaction.commit();
    return Reply::json(201, json::object{{"command_id", commandId}});
}

// The receiver's outcome of a file offer, or a phone's outcome of a control, back to the sender.
Reply acknowledge(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const Party party = requireParty(*lease, request, request.params.at(0), textOf(body, "endpoint_id"));
    const std::string& commandId = request.params.at(1);
    // Looked up within this connection, so a command id from another connection is not found.
    const std::optional<SqlRow> command = lease->queryOne(
        "SELECT sender_endpoint_id, kind FROM interop_commands WHERE connection_id = ? AND command_id = ?",
        {party.connection.id, commandId});
    // Only the receiver of a file offer or control may acknowledge it: the recorded sender must be
    // the caller's peer. Messages take no acknowledgement, and acknowledging one's own command
    // gives 404 like an unknown id.
    if (!command || command->text(0) != party.peerId || command->text(1) == "message")
        throwNotFound();
    const std::string status = textOf(body, "status");
    const json::value* detail = body.if_contains("detail");
    // Detail may be missing, null or a string that fits; anything else is refused. The status is
    // free text of 1 to 32 bytes that is passed on without being interpreted here.
    if (status.empty() || status.size() > 32 || (detail && !detail->is_string() && !detail->is_null())
        || (detail && detail->is_string() && !textFits(detail->as_string(), kAckDetailUnits)))
        refuse(400, "确认信息无效。", "invalid_ack");
    // Nothing is stored about the outcome, so several acknowledgements of one command each reach
    // the sender as an event, in which a missing or null detail becomes an empty string.
    appendEvent(*lease, request, party.peerId, "command.result",
                json::object{{"command_id", commandId},
                             {"status", status},
                             {"detail", detail && detail->is_string() ? detail->as_string() : json::string()}},
                party.connection.id);
    transaction.commit();
    return Reply::json(200, json::object{{"command_id", commandId}});
}

// The phone's devices as it announced them on this connection, while the list is fresh.
json::array announcedDevices(SqlConnection& connection, const Party& party)
{
    // The phone is the caller's peer here. Matching it as well as the connection ensures that a
    // list the caller itself announced is not taken for the peer's.
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT devices FROM interop_devices WHERE connection_id = ? AND phone_endpoint_id = ? AND expires_at > ?",
        {party.connection.id, party.peerId, nowMs()});
    if (!row)
        return {};
    // The error code form of parse does not throw on bad text; an unreadable list then counts as
    // no devices, and the control is refused.
    boost::system::error_code error;
    json::value devices = json::parse(row->text(0), error);
    return !error && devices.is_array() ? std::move(devices.as_array()) : json::array{};
}

// A control goes to the phone, which carries it out on the device and answers with an
// acknowledgement; only for a device whose user agreed to control of it.
Reply controlDevice(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const Party party = requireParty(*lease, request, request.params.at(0), textOf(body, "endpoint_id"));
    requireActive(party.connection, "control");
    const std::string commandId = canonicalId(body, "command_id");
    const std::string deviceId = canonicalId(body, "device_id");
    const std::string action = textOf(body, "action");
    const json::value* params = body.if_contains("params");
    // The peer must be the phone client, since it carries the control out. The action is checked
    // against the fixed list here and against the device's own list further down.
    if (endpointClient(*lease, party.peerId) != "tavimo" || commandId.empty() || deviceId.empty()
        || !oneOf(kControlActions, action) || (params && !params->is_object())
        || (params && json::serialize(*params).size() > kControlParamsBytes))
        refuse(400, "控制指令无效。", "invalid_control");
    const json::array devices = announcedDevices(*lease, party);
    // at() and as_string() throw on a missing key or another type. The lookups rely on
    // announceDevices storing only objects built by deviceOf, which have all of these keys with
    // the right types.
    const auto device = std::find_if(devices.begin(), devices.end(), [&](const json::value& value) {
        return value.at("device_id").as_string() == deviceId;
    });
    // An unknown device, an expired list and a device without consent give the same answer.
    if (device == devices.end() || !device->at("lease_ready").as_bool())
        refuse(403, "手机端未同意控制。", "control_not_consented");
    const json::array& actions = device->at("actions").as_array();
    if (std::find(actions.begin(), actions.end(), json::value(action)) == actions.end())
        refuse(400, "控制指令无效。", "invalid_control");
    // Consent is checked before repeats are recognised, so a repeated control is refused once the
    // list has expired, even if the first one went through.
    if (recordCommand(*lease, party, commandId, "control")) {
        appendEvent(*lease, request, party.peerId, "control.requested",
                    json::object{{"command_id", commandId},
                                 {"endpoint_id", party.endpointId},
                                 {"device_id", deviceId},
                                 {"action", action},
                                 {"params", params ? *params : json::object{}}},
                    party.connection.id);
    }
    transaction.commit();
    // 202 because the control has only been passed on; the outcome comes later as a command.result
    // event, when the phone calls acknowledge.
    return Reply::json(202, json::object{{"command_id", commandId}});
}

// A device as the phone announces it and the program reads it; nothing when malformed.
std::optional<json::object> deviceOf(const json::value& value)
{
    if (!value.is_object())
        return std::nullopt;
    const json::object& device = value.as_object();
    const std::string id = canonicalId(device, "device_id");
    const json::value* ready = device.if_contains("lease_ready");
    const json::value* actions = device.if_contains("actions");
    const std::string label = textOf(device, "label");
    const std::string model = textOf(device, "model");
    // Lengths are in bytes, so a label in a script with three bytes per character holds 66
    // characters.
    if (id.empty() || !ready || !ready->is_bool() || !actions || !actions->is_array() || label.size() > 200
        || model.size() > 200)
        return std::nullopt;
    json::array known;
    for (const json::value& action : actions->as_array()) {
        // An action outside the fixed list refuses the device, and with it the whole announcement,
        // rather than being left out silently.
        if (!action.is_string() || !oneOf(kControlActions, action.as_string()))
            return std::nullopt;
        known.push_back(action);
    }
    // Built anew from the checked fields, so other keys the phone sent are neither stored nor
    // passed on.
    return json::object{{"device_id", id}, {"label", label}, {"model", model}, {"lease_ready", ready->as_bool()},
                        {"actions", std::move(known)}};
}

// The phone's lamp devices with its user's consent per device; the other party hears of them.
Reply announceDevices(Services& services, Request& request)
{
    // Replaces the device list of the connection as a whole; a device left out of the new list can
    // no longer be controlled. An empty list is valid and withdraws them all.
    const json::object body = request.jsonBody();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const Party party = requireParty(*lease, request, request.params.at(0), textOf(body, "endpoint_id"));
    requireActive(party.connection, "control");
    // Checks the calling endpoint, where controlDevice checks the peer: announcements come from
    // the phone, controls go to it.
    if (endpointClient(*lease, party.endpointId) != "tavimo")
        refuse(403, "只有手机端可以登记设备。", "not_phone");
    const json::value* listed = body.if_contains("devices");
    if (!listed || !listed->is_array() || listed->as_array().size() > kMostDevices)
        refuse(400, "设备信息无效。", "invalid_devices");
    json::array devices;
    for (const json::value& value : listed->as_array()) {
        std::optional<json::object> device = deviceOf(value);
        if (!device)
            refuse(400, "设备信息无效。", "invalid_devices");
        devices.push_back(std::move(*device));
    }
    // In seconds, kept within 1 to 90: a request for 300 gives 90, one for 0 gives 1, and without
    // a value it is 60. The event and the stored expiry use the clamped number.
    const std::int64_t seconds = std::clamp<std::int64_t>(
        integerOf(body, "expires_in").value_or(kDefaultDeviceListSeconds), 1, kLongestDeviceListSeconds);
    const std::int64_t until = nowMs() + seconds * 1000;
    // One row per connection: a new announcement overwrites the previous list, including one made
    // by the other endpoint.
    lease->exec("INSERT INTO interop_devices (connection_id, phone_endpoint_id, devices, expires_at) VALUES (?, ?, ?, ?) "
                "ON CONFLICT (connection_id) DO UPDATE SET phone_endpoint_id = excluded.phone_endpoint_id, "
                "devices = excluded.devices, expires_at = excluded.expires_at",
                {party.connection.id, party.endpointId, json::serialize(devices), until});
    appendEvent(*lease, request, party.peerId, "device.changed",
                json::object{{"devices", devices}, {"expires_in", seconds}}, party.connection.id);
    transaction.commit();
    return Reply::json(200, json::object{{"expires_at", isoTime(until)}});
}

} // namespace

// The handlers read path parameters by position, so {id} must stay the first placeholder and
// {command} the second; acknowledge uses both.
void addInteropConnectionRoutes(Router& router)
{
    const std::string root(kInteropRoot);
    const std::string connection = root + "connections/{id}/";
    // 16 KiB, enough for short bodies. Devices get 64 KiB because 64 of them with 200 bytes each
    // of label and model already make 25600 bytes.
    constexpr std::uint64_t small = 16 << 10;
    router.add({"GET", root + "connections/", Access::SignedIn, listConnections});
    router.add({"POST", root + "invitations/", Access::SignedIn, invite, false, BodyKind::Small, small});
    router.add({"POST", root + "invitations/{id}/decision/", Access::SignedIn, decideInvitation, false, BodyKind::Small, small});
    router.add({"DELETE", connection, Access::SignedIn, closeConnectionRoute, false, BodyKind::Small, small});
    router.add({"POST", connection + "renew/", Access::SignedIn, renewLease, false, BodyKind::Small, small});
    router.add({"POST", connection + "messages/", Access::SignedIn, postMessage, false, BodyKind::Small, 64 << 10});
    router.add({"POST", connection + "files/", Access::SignedIn, offerFile, false, BodyKind::Small, 256 << 10});
    router.add({"POST", connection + "commands/{command}/ack/", Access::SignedIn, acknowledge, false, BodyKind::Small, small});
    router.add({"POST", connection + "controls/", Access::SignedIn, controlDevice, false, BodyKind::Small, small});
    router.add({"POST", connection + "devices/", Access::SignedIn, announceDevices, false, BodyKind::Small, 64 << 10});
}

} // namespace orvane::server
