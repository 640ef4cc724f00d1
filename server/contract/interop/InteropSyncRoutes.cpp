// The shared project of a connection: the state its editor publishes and the viewer fetches, the
// editor's hand-over, either side's pause, the pinned files behind its references, and the LAN
// broker that lets the two endpoints carry the project directly: candidates, one route per
// connection with a single-use ticket for its listener, verification, renewal and the editor's
// fall back to the relay.

#include "contract/interop/InteropRoutes.h"

#include "contract/Events.h"
#include "contract/Secrets.h"
#include "contract/Services.h"
#include "contract/interop/InteropConnections.h"
#include "contract/interop/InteropEndpoints.h"
#include "contract/interop/InteropReferences.h"
#include "store/Store.h"

#include <algorithm>
#include <cstdio>

namespace orvane::server {

namespace {

// A publication with more references than this is refused whole with invalid_state, before a
// single one is looked up.
constexpr std::size_t kMostReferences = 64;
// Counted per advertisement, which replaces the endpoint's former list, so this also bounds what
// one endpoint has listed.
constexpr std::size_t kMostCandidates = 4;
constexpr std::string_view kLanPath = "/lan/v1/sync/";

// The defaults describe a connection nobody has published to yet: revision 0, so the first
// publication must name base_revision 0 and is stored as revision 1.
struct StateRow {
    std::int64_t revision = 0;
    std::string workspaceId;
    std::string document = "{}";
    std::string references = "[]";
};

StateRow loadState(SqlConnection& connection, const std::string& connectionId)
{
    // Without a row the defaults are returned unchanged, so a caller recognises an unpublished
    // connection by revision 0, as offer does with its check for less than 1.
    StateRow state;
    if (const std::optional<SqlRow> row = connection.queryOne(
            "SELECT revision, workspace_id, document, refs FROM interop_states WHERE connection_id = ?", {connectionId})) {
        state.revision = row->integer(0);
        state.workspaceId = row->text(1);
        state.document = row->text(2);
        state.references = row->text(3);
    }
    return state;
}

// The revision alone, for the routes that only check it: the document stays in the database.
std::int64_t storedRevision(SqlConnection& connection, const std::string& connectionId)
{
    const std::optional<SqlRow> row =
        connection.queryOne("SELECT revision FROM interop_states WHERE connection_id = ?", {connectionId});
    // A missing row counts as revision 0, the same answer loadState gives, so both can be compared
    // with a sent base_revision alike.
    return row ? row->integer(0) : 0;
}

json::value parsed(const std::string& text)
{
    // With an error code the parser does not throw. Text that does not parse becomes JSON null, so
    // callers that need an array or object must check the kind first, as listedCandidates does.
    boost::system::error_code error;
    json::value value = json::parse(text, error);
    return error ? json::value() : value;
}

// One row of interop_routes, of which a connection has at most one. loadRoute and offer fill it by
// position, so a field moved or inserted here has to be moved or inserted in both.
struct RouteRow {
    std::string transportId;
    // The status as stored, which may be behind the clock until the sweep rewrites it. Decisions
    // go through statusAt instead.
    std::string status;
    std::int64_t epoch = 0;
    std::string workspaceId;
    // The relay's revision the direct route starts from. verify accepts the route only while the
    // stored revision is still this one.
    std::int64_t baseRevision = 0;
    // The party that is not the editor: offer sets it to the editor's peer, and only this endpoint
    // can redeem the ticket.
    std::string listener;
    bool verified = false;
    std::int64_t expiresAt = 0;

    // A route lapses when nobody renews it: one that carried the project still holds it until the
    // editor falls back; one that never did simply ends.
    std::string statusAt(std::int64_t now) const
    {
        // A route with expires_at equal to now has already lapsed. The sweep uses the same
        // comparison and writes the same two words, so callers see one answer whether or not it
        // has run since. Other stored statuses pass through untouched.
        if (status == "active" && expiresAt <= now)
            return verified ? "resync_required" : "closed";
        return status;
    }
    bool holdsState(std::int64_t now) const
    {
        // While this is true the relay's copy may be behind what the parties exchange directly, so
        // getState, publishState, changeEditor and a new offer are refused. An unverified route
        // never blocks them.
        const std::string current = statusAt(now);
        return verified && (current == "active" || current == "resync_required");
    }
};

std::optional<RouteRow> loadRoute(SqlConnection& connection, const std::string& connectionId)
{
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT transport_id, status, epoch, workspace_id, base_revision, listener_endpoint_id, verified, expires_at "
        "FROM interop_routes WHERE connection_id = ?",
        {connectionId});
    if (!row)
        return std::nullopt;
    // The columns are selected in the order of RouteRow's fields, since the row is built by
    // position.
    return RouteRow{row->text(0),    row->text(1), row->integer(2),      row->text(3),
                    row->integer(4), row->text(5), row->integer(6) != 0, row->integer(7)};
}

json::object routeJson(const RouteRow& route, std::int64_t now)
{
    const std::string status = route.statusAt(now);
    // Whole seconds, rounded down: with 1999 ms left the answer is 1, with 999 ms it is 0 although
    // the route is still active. Any other status gives 0.
    const std::int64_t left = status == "active" ? std::max<std::int64_t>(0, (route.expiresAt - now) / 1000) : 0;
    return json::object{{"status", status},
                        {"transport_id", route.transportId},
                        {"epoch", route.epoch},
                        {"workspace_id", route.workspaceId},
                        {"base_revision", route.baseRevision},
                        {"listener_endpoint_id", route.listener},
                        // Only a verified route may have carried the project.
                        {"verified", route.verified},
                        {"expires_in", left},
                        {"expires_at", isoTime(route.expiresAt)}};
}

// The caller's endpoint in a connection that shares a project now (active, "sync" granted).
Party syncParty(SqlConnection& connection, const Request& request, const json::object* body)
{
    // Requests with a body name the acting endpoint in endpoint_id. GET handlers pass no body, and
    // the party is found from the caller instead.
    Party party = body ? requireParty(connection, request, request.params.at(0), textOf(*body, "endpoint_id"))
                       : requirePartyOfCaller(connection, request, request.params.at(0));
    requireActive(party.connection, "sync");
    return party;
}

void requireEditor(const Party& party)
{
    // Compared by endpoint, not by user: being a party to the connection is not enough to write
    // its project.
    if (party.connection.editor != party.endpointId)
        refuse(403, "当前不是编辑端。", "not_editor");
}

[[noreturn]] void throwDirectResync()
{
    // The code tells the client that the relay cannot serve or change the project until the editor
    // has called fallback.
    refuse(409, "项目正在局域网直连同步。", "direct_resync_required");
}

[[noreturn]] void throwRevisionConflict()
{
    // changeEditor, offer and verify answer this for a wrong epoch too, whereas publishState and
    // fallback report the epoch apart as epoch_conflict.
    refuse(409, "版本已变化。", "revision_conflict");
}

json::object stateJson(const ConnectionRow& row, const StateRow& state)
{
    // The document is left out, so a publication's answer does not send the editor its own text
    // back. The epoch and the editor come from the connection, the rest from the stored state.
    return json::object{{"revision", state.revision},
                        {"epoch", row.epoch},
                        {"editor_endpoint_id", row.editor},
                        {"workspace_id", state.workspaceId},
                        {"references", parsed(state.references)}};
}

// The state with its document last. The stored document is already compact JSON (written by
// json::serialize), so it goes into the answer as it is: a parse and a serialization of up to
// 2 MiB per fetch were hundreds of thousands of allocations on whichever worker ran it.
Reply stateWithDocument(const ConnectionRow& row, const StateRow& state)
{
    Reply reply = Reply::json(200, stateJson(row, state));
    // stateJson always has members, so the comma appended next is valid after what remains.
    reply.body.pop_back(); // its closing brace
    // The 13 bytes are the 12 characters of the member's name with its comma, quotes and colon,
    // plus the closing brace, so the appends need no further allocation.
    reply.body.reserve(reply.body.size() + state.document.size() + 13);
    reply.body.append(",\"document\":").append(state.document).push_back('}');
    return reply;
}

// The text of the top-level member `name` of a JSON object body as it was sent; nothing unless the
// body holds exactly one member spelt so (escaped names are not looked into). The body is valid JSON.
std::optional<std::string_view> sentMemberText(std::string_view body, std::string_view name)
{
    // The one cursor all the lambdas below share. Each moves it past what it reads, so their order
    // of calls is the grammar of the object.
    std::size_t at = 0;
    const auto skipBlanks = [&] {
        while (at < body.size() && (body[at] == ' ' || body[at] == '\t' || body[at] == '\r' || body[at] == '\n'))
            ++at;
    };
    // Past the string that starts at `at`; false when it does not end.
    const auto skipString = [&] {
        // The first step passes the opening quote. On success the cursor stands just after the
        // closing one.
        for (++at; at < body.size(); ++at) {
            // The escaped character is passed together with its backslash, so the quote in "a\"b"
            // does not end the string.
            if (body[at] == '\\')
                ++at;
            else if (body[at] == '"') {
                ++at;
                return true;
            }
        }
        return false;
    };
    // Leaves the cursor just after the value, whatever its kind. The text between the two
    // positions is then the value exactly as it was sent.
    const auto skipValue = [&] {
        if (at >= body.size())
            return false;
        if (body[at] == '"')
            return skipString();
        // Numbers, true, false and null have no end mark of their own: they run up to a comma, a
        // closing bracket or a blank, which stays unread.
        if (body[at] != '{' && body[at] != '[') {
            while (at < body.size() && std::string_view(",}] \t\r\n").find(body[at]) == std::string_view::npos)
                ++at;
            return true;
        }
        // Braces and brackets share one count, which is enough because the body is known to be
        // valid JSON and its pairs match. For {"a":[1]} the count goes 1, 2, 1, 0 and the value
        // ends at the last brace.
        int depth = 0;
        while (at < body.size()) {
            const char c = body[at];
            // Strings are passed whole, so a brace or bracket inside one does not change the
            // depth.
            if (c == '"') {
                if (!skipString())
                    return false;
                continue;
            }
            ++at;
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return true;
        }
        return false;
    };
    skipBlanks();
    if (at >= body.size() || body[at] != '{')
        return std::nullopt;
    ++at;
    std::optional<std::string_view> found;
    int matches = 0;
    for (;;) {
        skipBlanks();
        if (at < body.size() && body[at] == '}')
            break;
        if (at >= body.size() || body[at] != '"')
            return std::nullopt;
        const std::size_t keyStart = at + 1;
        if (!skipString())
            return std::nullopt;
        // The cursor is one past the closing quote, hence the minus 1. In {"a":1} the key starts
        // at 2 and the cursor is at 4, which gives a length of 1.
        const std::string_view key = body.substr(keyStart, at - 1 - keyStart);
        // An escaped key could spell the wanted name in another way. Giving up on the whole body
        // is better than missing such a second match; readPublication then falls back to the
        // parsed document.
        if (key.find('\\') != std::string_view::npos)
            return std::nullopt;
        skipBlanks();
        if (at >= body.size() || body[at] != ':')
            return std::nullopt;
        ++at;
        skipBlanks();
        const std::size_t valueStart = at;
        if (!skipValue())
            return std::nullopt;
        if (key == name) {
            // A view into the body, not a copy: it is valid only as long as the body is, and
            // readPublication copies it into the state at once.
            found = body.substr(valueStart, at - valueStart);
            ++matches;
        }
        skipBlanks();
        if (at < body.size() && body[at] == ',') {
            ++at;
            continue;
        }
        if (at < body.size() && body[at] == '}')
            break;
        return std::nullopt;
    }
    // With the name given twice there is no single text to take, so the caller gets nothing, just
    // as when it is absent.
    return matches == 1 ? found : std::nullopt;
}

// A publication's content, checked: the workspace, the document within its size, and references
// that each pin a version the connection may pass (kept completed, as the viewer reads them).
// The document is kept and measured as the editor wrote it: written again here, its numbers
// would take another form ("1.5E0" for 1.5) and another size than the one the editor checked
// against the limit.
StateRow readPublication(SqlConnection& connection, const ConnectionRow& row, const json::object& body,
                         std::string_view sent)
{
    // The revision stays 0 here. storeState sets it, after the caller has compared the base
    // revision with the stored one.
    StateRow state;
    state.workspaceId = canonicalId(body, "workspace_id");
    const json::value* document = body.if_contains("document");
    const json::value* references = body.if_contains("references");
    // A body without references is fine and is stored as an empty list. An explicit null is
    // refused, because the member is then present but not an array.
    if (state.workspaceId.empty() || !document || !document->is_object()
        || (references && (!references->is_array() || references->as_array().size() > kMostReferences)))
        refuse(400, "同步内容无效。", "invalid_state");
    // Empty when a top-level key is escaped or the document is given twice. The parsed value is
    // then serialized, and the limit applies to that text.
    const std::optional<std::string_view> asSent = sentMemberText(sent, "document");
    state.document = asSent ? std::string(*asSent) : json::serialize(*document);
    // Bytes, not characters, and blanks inside the sent document count as well. A document of
    // exactly the limit passes.
    if (static_cast<std::int64_t>(state.document.size()) > kMaxSnapshotBytes)
        refuse(413, "工程过大。", "snapshot_too_large");
    json::array pinned;
    if (references) {
        for (const json::value& reference : references->as_array()) {
            // One reference that is not an object or cannot be pinned refuses the whole
            // publication, so a stored state never lists a file its viewer could not ask for.
            std::optional<json::object> done =
                reference.is_object() ? pinReference(connection, row, reference.as_object()) : std::nullopt;
            if (!done)
                refuse(400, "同步引用的文件不可用。", "invalid_reference");
            pinned.push_back(std::move(*done));
        }
    }
    // What pinReference returned is stored, not what the editor sent.
    state.references = json::serialize(pinned);
    return state;
}

// Keeps a new state of the editor (the next revision) and tells the viewer.
StateRow storeState(SqlConnection& connection, Request& request, const Party& party, StateRow state,
                    std::int64_t previousRevision)
{
    // The caller has read previousRevision in the same transaction and matched it with the
    // editor's base. From 4 this makes 5, and the first publication makes 1.
    state.revision = previousRevision + 1;
    // One row per connection: a new state overwrites the former one, and no earlier documents are
    // kept here.
    connection.exec("INSERT INTO interop_states (connection_id, revision, workspace_id, document, refs, updated_at) "
                    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (connection_id) DO UPDATE SET revision = excluded.revision, "
                    "workspace_id = excluded.workspace_id, document = excluded.document, refs = excluded.refs, "
                    "updated_at = excluded.updated_at",
                    {party.connection.id, state.revision, state.workspaceId, state.document, state.references, nowMs()});
    // Only the number travels in the event; the viewer fetches the document through getState. The
    // event is written in the caller's transaction, so it is committed together with the state it
    // announces.
    appendEvent(connection, request, party.peerId, "state.changed", json::object{{"revision", state.revision}},
                party.connection.id);
    return state;
}

Reply getState(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    const Party party = syncParty(*lease, request, nullptr);
    const std::optional<RouteRow> route = loadRoute(*lease, party.connection.id);
    // The stored document dates from before the route took over, so it is withheld rather than
    // shown as current. Either party gets this answer, the editor included.
    if (route && route->holdsState(nowMs()))
        throwDirectResync();
    return stateWithDocument(party.connection, loadState(*lease, party.connection.id));
}

Reply publishState(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    Store::Lease lease = services.store.connection();
    // Opened before the checks, so the revision compared, the state written and the viewer's event
    // belong to one transaction.
    SqlTransaction transaction(*lease);
    const Party party = syncParty(*lease, request, &body);
    requireEditor(party);
    const std::optional<RouteRow> route = loadRoute(*lease, party.connection.id);
    if (route && route->holdsState(nowMs()))
        throwDirectResync();
    const std::int64_t current = storedRevision(*lease, party.connection.id);
    // integerOf gives an optional, and an empty one equals no number, so a missing epoch is
    // refused like a wrong one. After a hand-over this stops publications still carrying the
    // former epoch.
    if (integerOf(body, "epoch") != party.connection.epoch)
        refuse(409, "编辑权已变化。", "epoch_conflict");
    // With revision 4 stored, base 4 is accepted and becomes 5. The same request sent again still
    // names 4 and is refused, so a repeat cannot store twice.
    if (integerOf(body, "base_revision") != current)
        throwRevisionConflict();
    const StateRow stored = storeState(*lease, request, party, readPublication(*lease, party.connection, body, request.body), current);
    transaction.commit();
    return Reply::json(200, stateJson(party.connection, stored));
}

// The viewer shows a revision of the shared project: its editor hears so, and only then calls
// an edit synced.
Reply acknowledgeState(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const Party party = syncParty(*lease, request, &body);
    if (party.connection.editor == party.endpointId)
        refuse(403, "编辑端无需确认。", "is_editor");
    const std::optional<std::int64_t> revision = integerOf(body, "revision");
    // The row itself is read instead of storedRevision, so that a connection without a state is
    // refused here too.
    const std::optional<SqlRow> current =
        lease->queryOne("SELECT revision FROM interop_states WHERE connection_id = ?", {party.connection.id});
    // Any revision from 1 to the stored one is accepted, since the editor may have published again
    // in the meantime: with 7 stored, 5 passes and 8 does not.
    if (!revision || *revision < 1 || !current || *revision > current->integer(0))
        refuse(400, "版本无效。", "invalid_revision");
    // No acknowledged revision is kept with the connection or its state. The event to the editor
    // is all this leaves behind.
    appendEvent(*lease, request, party.peerId, "state.acknowledged", json::object{{"revision", *revision}},
                party.connection.id);
    transaction.commit();
    return Reply::noContent();
}

Reply changeEditor(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    Party party = syncParty(*lease, request, &body);
    requireEditor(party);
    // A connection has two parties, so the only valid successor is the other one. Naming it in the
    // request guards against a client that has mixed up its connections.
    if (textOf(body, "new_editor_endpoint_id") != party.peerId)
        refuse(400, "新编辑端无效。", "invalid_editor");
    const std::int64_t now = nowMs();
    // Both must match: the epoch shows that the caller knows the current hand-over, the revision
    // that nothing it has not seen passes to the new editor.
    if (integerOf(body, "epoch") != party.connection.epoch
        || integerOf(body, "base_revision") != storedRevision(*lease, party.connection.id))
        throwRevisionConflict();
    const std::optional<RouteRow> route = loadRoute(*lease, party.connection.id);
    // The relay may lack the latest edits while a direct route holds the project, so the editor
    // has to fall back first and hand over afterwards.
    if (route && route->holdsState(now))
        throwDirectResync();
    // A reference into the party's copy. The changes below therefore show in the record sent to
    // both sides without loading the row again.
    ConnectionRow& row = party.connection;
    row.editor = party.peerId;
    // Raising the epoch with each hand-over makes requests of the former term fail: going from 3
    // to 4, a late publication with epoch 3 gets epoch_conflict even if its base revision still
    // fits.
    row.epoch += 1;
    lease->exec("UPDATE interop_connections SET editor_endpoint_id = ?, epoch = ?, updated_at = ? WHERE id = ?",
                {row.editor, row.epoch, now, row.id});
    // A route of the former editor is bound to its epoch.
    closeRoute(*lease, request, row);
    const json::object record = connectionJson(row, now);
    emitToParties(*lease, request, row, "editor.changed",
                  json::object{{"editor_endpoint_id", row.editor}, {"epoch", row.epoch}});
    emitToParties(*lease, request, row, "connection.changed", json::object{{"connection", record}});
    transaction.commit();
    return Reply::json(200, record);
}

// A party pauses or resumes the shared project on its side. The connection lists the parties that
// paused, and both hear of a change; the state keeps its revision.
Reply pauseSync(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    Party party = syncParty(*lease, request, &body);
    const json::value* paused = body.if_contains("paused");
    const json::value* given = body.if_contains("reason");
    // Anything but a string becomes the empty reason, which the check below then refuses unless
    // the member was null or absent.
    const std::string reason = given && given->is_string() ? std::string(given->as_string()) : std::string();
    // The only reason accepted is snapshot_too_large, and only together with paused true. An empty
    // string as reason is refused; to give none, the client leaves it out or sends null.
    if (!paused || !paused->is_bool() || (given && !given->is_null() && reason != "snapshot_too_large")
        || (!paused->as_bool() && !reason.empty()))
        refuse(400, "暂停状态无效。", "invalid_pause");
    ConnectionRow& row = party.connection;
    const bool source = party.endpointId == row.source;
    // References to the caller's own side of the row, so assigning through them also updates the
    // record that is sent out. The other party's pause is left as it is.
    bool& flag = source ? row.sourcePaused : row.targetPaused;
    std::string& why = source ? row.sourcePauseReason : row.targetPauseReason;
    // Repeating the current setting writes nothing and sends no event, so a client may repeat the
    // request freely. A changed reason alone still counts as a change.
    if (flag != paused->as_bool() || why != reason) {
        flag = paused->as_bool();
        why = reason;
        lease->exec(source ? "UPDATE interop_connections SET source_paused = ?, source_pause_reason = ?, updated_at = ? "
                             "WHERE id = ?"
                           : "UPDATE interop_connections SET target_paused = ?, target_pause_reason = ?, updated_at = ? "
                             "WHERE id = ?",
                    {std::int64_t{flag}, reason, nowMs(), row.id});
        emitToParties(*lease, request, row, "connection.changed", json::object{{"connection", connectionJson(row, nowMs())}});
    }
    transaction.commit();
    return Reply::json(200, connectionJson(row, nowMs()));
}

// The pinned bytes of a reference, to the parties of an active connection only.
Reply referenceFile(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    const Party party = requirePartyOfCaller(*lease, request, request.params.at(0));
    // Asked without the "sync" scope that syncParty demands, so a connection need not share a
    // project for its references to be fetched.
    requireActive(party.connection);
    // The lookup is bound to the connection: asset and version from the path are not enough by
    // themselves.
    const std::optional<PinnedVersion> version =
        versionForConnection(*lease, party.connection, request.params.at(1), request.params.at(2));
    if (!version)
        throwNotFound();
    // A version known to the database whose bytes are not in the file store gets the same 404 as
    // an unknown one.
    const std::optional<std::filesystem::path> path = services.store.files().find(version->sha256);
    if (!path)
        throwNotFound();
    return Reply::sendFile(FileReply{*path, version->byteSize, {}}, "application/octet-stream");
}

// --- The LAN broker ---------------------------------------------------------------------------

// `loopback`: 127.0.0.0/8 counts too, for programs on one machine.
bool isPrivateIpv4(const std::string& text, bool loopback)
{
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    char end = 0;
    // Fifteen characters is the longest dotted form, 255.255.255.255. The width of 3 keeps each
    // number below 1000, so the range checks see the true value and no overflow.
    if (text.size() > 15 || std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &end) != 4 || a > 255
        || b > 255 || c > 255 || d > 255)
        return false;
    // Written as the program writes addresses: no leading zeros, no blanks.
    if (text != std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d))
        return false;
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (loopback && a == 127);
}

// A stable identity of a candidate, so that the program can remember which ones failed.
std::string candidateId(const std::string& endpointId, const std::string& address, std::int64_t port,
                        const std::string& certificate)
{
    // The same endpoint, address, port and certificate give the same identity each time. A new
    // certificate or port makes a new candidate, which a program's memory of failures does not
    // cover.
    std::string digest = sha256Hex(endpointId + "|" + address + "|" + std::to_string(port) + "|" + certificate);
    // A UUID has 32 hexadecimal digits, so the rest of the digest is dropped. Two of those kept
    // are overwritten next with the version and variant digits.
    digest.resize(32);
    digest[12] = '8'; // a name-based identity of our own kind
    // The variant digit must be 8, 9, a or b. The character's code picks it: '3' is 51, 51 % 4 is
    // 3, which gives b.
    digest[16] = "89ab"[digest[16] % 4];
    return digest.substr(0, 8) + "-" + digest.substr(8, 4) + "-" + digest.substr(12, 4) + "-" + digest.substr(16, 4)
        + "-" + digest.substr(20, 12);
}

// The candidates an endpoint advertised lately, as the other party dials them.
json::array listedCandidates(SqlConnection& connection, const Services& services, const std::string& endpointId)
{
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT lan_candidates, lan_advertised_at FROM interop_endpoints WHERE id = ?", {endpointId});
    json::array listed;
    // An advertisement exactly as old as the limit is already stale. An unknown endpoint and a
    // stale list both read as no candidates.
    if (!row || row->integer(1) <= nowMs() - services.config.interop.lanCandidates.count())
        return listed;
    const json::value stored = parsed(row->text(0));
    if (!stored.is_array())
        return listed;
    for (const json::value& value : stored.as_array()) {
        // This and the member reads below throw on another shape. They rely on advertise, which
        // stores only objects with these three members after checking them.
        json::object candidate = value.as_object();
        const std::string address(candidate.at("address").as_string());
        // The identity is not stored but computed at each listing. offer can match it later
        // because the same inputs give it again.
        candidate["id"] = candidateId(endpointId, address, candidate.at("port").as_int64(),
                                      std::string(candidate.at("certificate_sha256").as_string()));
        candidate["endpoint_id"] = endpointId;
        candidate["path"] = kLanPath;
        candidate["protocol"] = "wss";
        listed.push_back(std::move(candidate));
    }
    return listed;
}

Reply advertise(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const std::string& endpointId = request.params.at(0);
    if (!ownsEndpoint(*lease, request, endpointId))
        refuse(403, "无权操作此连接。", "not_party");
    const json::value* given = body.if_contains("candidates");
    // An empty array is valid and withdraws what the endpoint had advertised.
    if (!given || !given->is_array() || given->as_array().size() > kMostCandidates)
        refuse(400, "局域网地址无效。", "invalid_candidates");
    json::array candidates;
    for (const json::value& value : given->as_array()) {
        const json::object* candidate = value.if_object();
        // A value that is not an object yields no port and so fails the check below, without a
        // case of its own.
        const std::optional<std::int64_t> port = candidate ? integerOf(*candidate, "port") : std::nullopt;
        const std::string address = candidate ? textOf(*candidate, "address") : std::string();
        const std::string certificate = candidate ? textOf(*candidate, "certificate_sha256") : std::string();
        // One bad candidate refuses the whole list and leaves the former one in place. Ports below
        // 1024 are not accepted, and loopback addresses only where the configuration allows them.
        if (!port || *port < 1024 || *port > 65535 || !isPrivateIpv4(address, services.config.lanLoopbackCandidates)
            || !isLowerHex(certificate, 64))
            refuse(400, "局域网地址无效。", "invalid_candidates");
        // Rebuilt from the checked members alone, in a fixed order. Unknown members are dropped,
        // and equal lists serialize to equal text, which the comparison below depends on.
        candidates.push_back(json::object{{"address", address}, {"port", *port}, {"certificate_sha256", certificate}});
    }
    const std::int64_t now = nowMs();
    // Read before the update, which overwrites both the list and its time.
    const std::optional<SqlRow> before = lease->queryOne(
        "SELECT lan_candidates, lan_advertised_at FROM interop_endpoints WHERE id = ?", {endpointId});
    const std::string text = json::serialize(candidates);
    // The same list counts as changed once the former advertisement has gone stale: until now the
    // other side was shown no candidates, so it has to hear that they are back.
    const bool changed = !before || before->text(0) != text
        || before->integer(1) <= now - services.config.interop.lanCandidates.count();
    // Written even when nothing changed, because the new time is what keeps the candidates listed.
    lease->exec("UPDATE interop_endpoints SET lan_candidates = ?, lan_advertised_at = ? WHERE id = ?",
                {text, now, endpointId});
    if (changed) {
        // The other side of each shared project may dial anew.
        for (const SqlRow& found : lease->query(
                 "SELECT id FROM interop_connections WHERE status = 'active' AND (source_endpoint_id = ? OR "
                 "target_endpoint_id = ?)",
                 {endpointId, endpointId})) {
            const std::optional<ConnectionRow> row = loadConnection(*lease, found.text(0));
            // Connections without a shared project are passed over, since their parties cannot use
            // the transport routes.
            if (row && row->hasScope("sync"))
                appendEvent(*lease, request, row->peerOf(endpointId), "transport.changed", json::object{}, row->id);
        }
    }
    transaction.commit();
    return Reply::noContent();
}

Reply negotiate(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    // Either party may ask, and nothing is changed. The candidates are those of the other side,
    // the ones the caller could dial.
    const Party party = syncParty(*lease, request, nullptr);
    const std::optional<RouteRow> route = loadRoute(*lease, party.connection.id);
    return Reply::json(200, json::object{{"protocol", "lan-sync1"},
                                         {"route", route ? routeJson(*route, nowMs()) : json::object{}},
                                         {"candidates", listedCandidates(*lease, services, party.peerId)}});
}

Reply offer(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const Party party = syncParty(*lease, request, &body);
    // The editor makes the offer and its peer is the listener, so the candidates checked next are
    // the peer's.
    requireEditor(party);
    const std::string candidate = textOf(body, "candidate_id");
    const json::array candidates = listedCandidates(*lease, services, party.peerId);
    // The list is computed afresh, so an identity from an advertisement that has since changed or
    // gone stale gets a 404.
    if (std::none_of(candidates.begin(), candidates.end(),
                     [&](const json::value& listed) { return listed.at("id").as_string() == candidate; }))
        throwNotFound();
    const StateRow state = loadState(*lease, party.connection.id);
    // A direct route needs a published state to start from, hence at least revision 1. The editor
    // must also name the stored revision, epoch and workspace, so that both sides begin from the
    // same project.
    if (state.revision < 1 || integerOf(body, "base_revision") != state.revision
        || integerOf(body, "epoch") != party.connection.epoch || textOf(body, "workspace_id") != state.workspaceId)
        throwRevisionConflict();
    const std::int64_t now = nowMs();
    const std::optional<RouteRow> current = loadRoute(*lease, party.connection.id);
    // Only a route that holds the project stands in the way. One still waiting for verification,
    // lapsed without it, or closed is replaced by the new offer.
    if (current && current->holdsState(now))
        refuse(409, "路由已变化。", "transport_conflict");
    // Built by position in the order of RouteRow's fields. The fresh transport id makes requests
    // that still name the replaced route fail in renewRoute and fallback.
    const RouteRow route{newUuid(),      "active",       party.connection.epoch,
                         state.workspaceId, state.revision, party.peerId,
                         false,          now + services.config.interop.lanRoute.count()};
    // Replacing the connection's row also sets verified back to 0, so the new route cannot inherit
    // the standing of an earlier one.
    lease->exec("INSERT INTO interop_routes (connection_id, transport_id, status, epoch, workspace_id, base_revision, "
                "listener_endpoint_id, verified, expires_at, updated_at) VALUES (?, ?, 'active', ?, ?, ?, ?, 0, ?, ?) "
                "ON CONFLICT (connection_id) DO UPDATE SET transport_id = excluded.transport_id, status = 'active', "
                "epoch = excluded.epoch, workspace_id = excluded.workspace_id, base_revision = excluded.base_revision, "
                "listener_endpoint_id = excluded.listener_endpoint_id, verified = 0, expires_at = excluded.expires_at, "
                "updated_at = excluded.updated_at",
                {party.connection.id, route.transportId, route.epoch, route.workspaceId, route.baseRevision,
                 route.listener, route.expiresAt, now});
    // One ticket at a time, for the listener of this route only.
    const std::string ticket = newToken();
    // Without this a ticket of the replaced route would stay in the table until it expires.
    lease->exec("DELETE FROM interop_lan_tickets WHERE connection_id = ?", {party.connection.id});
    // Only the hash is stored. The ticket itself appears once, in the answer below, so a client
    // that loses it has to make a new offer.
    lease->exec("INSERT INTO interop_lan_tickets (token_hash, connection_id, transport_id, listener_endpoint_id, "
                "expires_at) VALUES (?, ?, ?, ?, ?)",
                {tokenHash(ticket), party.connection.id, route.transportId, route.listener, route.expiresAt});
    // The listener is told that there is an offer, not given the ticket: the event carries no
    // data, and the ticket goes to the editor alone.
    appendEvent(*lease, request, party.peerId, "transport.offered", json::object{}, party.connection.id);
    transaction.commit();
    json::object answer = routeJson(route, now);
    answer["ticket"] = ticket;
    return Reply::json(201, answer);
}

Reply verify(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const Party party = syncParty(*lease, request, &body);
    const std::int64_t now = nowMs();
    const std::string ticket = textOf(body, "ticket");
    // An empty or overlong ticket is not hashed or looked up at all and ends in the same refusal
    // as an unknown one.
    const std::optional<SqlRow> granted = ticket.empty() || ticket.size() > 256
        ? std::nullopt
        : lease->queryOne("SELECT transport_id, listener_endpoint_id, expires_at FROM interop_lan_tickets "
                          "WHERE token_hash = ? AND connection_id = ?",
                          {tokenHash(ticket), party.connection.id});
    std::optional<RouteRow> route = loadRoute(*lease, party.connection.id);
    // The caller must be the listener the ticket was made for, and the ticket must belong to the
    // current route, which is still active and not yet verified. All of these fail with one code,
    // so the answer does not tell which condition was missed.
    if (!granted || granted->text(1) != party.endpointId || granted->integer(2) <= now || !route
        || route->transportId != granted->text(0) || route->statusAt(now) != "active" || route->verified)
        refuse(403, "票据无效。", "ticket_invalid");
    const StateRow state = loadState(*lease, party.connection.id);
    // The relay still accepts publications while a route is unverified, so the base may have
    // moved: a route offered at revision 5 is refused once 6 is stored, and the editor has to
    // offer again.
    if (route->baseRevision != state.revision || route->epoch != party.connection.epoch)
        throwRevisionConflict();
    // Single use: a second call with the same ticket finds no row and gets ticket_invalid.
    lease->exec("DELETE FROM interop_lan_tickets WHERE token_hash = ?", {tokenHash(ticket)});
    // From the commit on holdsState is true, and the project moves from the relay to the direct
    // route.
    route->verified = true;
    // The lapse starts over at verification, so time spent on dialing does not shorten the route's
    // first period.
    route->expiresAt = now + services.config.interop.lanRoute.count();
    lease->exec("UPDATE interop_routes SET verified = 1, expires_at = ?, updated_at = ? WHERE connection_id = ?",
                {route->expiresAt, now, party.connection.id});
    appendEvent(*lease, request, party.peerId, "transport.changed", json::object{}, party.connection.id);
    transaction.commit();
    json::object answer = routeJson(*route, now);
    // The listener receives the references along with the route, because getState is refused to it
    // from now on.
    answer["references"] = parsed(state.references);
    return Reply::json(200, answer);
}

Reply renewRoute(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    // Either party may renew; the route does not depend on the editor alone to stay alive.
    const Party party = syncParty(*lease, request, &body);
    std::optional<RouteRow> route = loadRoute(*lease, party.connection.id);
    const std::int64_t now = nowMs();
    // An unverified route that has lapsed reads as closed and gets 410. A verified one reads as
    // resync_required, passes this check and is answered with that status.
    if (!route || route->transportId != textOf(body, "transport_id") || route->statusAt(now) == "closed")
        refuse(410, "路由已结束。", "route_gone");
    // A lapsed route is never revived. The caller still gets a 200, so it must read the status to
    // learn that the editor has to fall back.
    if (route->statusAt(now) == "active") {
        // Counts from now instead of adding to the former end, so frequent renewals do not pile up
        // time.
        route->expiresAt = now + services.config.interop.lanRoute.count();
        lease->exec("UPDATE interop_routes SET expires_at = ?, updated_at = ? WHERE connection_id = ?",
                    {route->expiresAt, now, party.connection.id});
    }
    transaction.commit();
    return Reply::json(200, routeJson(*route, now));
}

// The editor hands the project back to the relay when the direct channel ends while it holds it.
Reply fallback(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const Party party = syncParty(*lease, request, &body);
    requireEditor(party);
    const std::optional<RouteRow> route = loadRoute(*lease, party.connection.id);
    // The transport id must be that of the current route, but its status is not asked: an active
    // route can be given up just as one in resync_required.
    if (!route || route->transportId != textOf(body, "transport_id"))
        refuse(409, "路由已变化。", "transport_conflict");
    if (integerOf(body, "epoch") != party.connection.epoch)
        refuse(409, "编辑权已变化。", "epoch_conflict");
    // The stored revision stands still while a route holds the project, since publishState refuses
    // then. The base to name is therefore the revision the route started from, however many edits
    // went directly.
    const std::int64_t current = storedRevision(*lease, party.connection.id);
    if (integerOf(body, "base_revision") != current)
        throwRevisionConflict();
    // The whole document comes with the request and becomes the next revision: a route started at
    // 5 leaves 6 in the relay, with everything exchanged directly in that one step.
    const StateRow stored = storeState(*lease, request, party, readPublication(*lease, party.connection, body, request.body), current);
    // In the same transaction as the new state, so the relay does not serve the project again
    // before it has the editor's latest document.
    closeRoute(*lease, request, party.connection);
    transaction.commit();
    return Reply::json(200, json::object{{"mode", "cloud"}, {"state", stateJson(party.connection, stored)}});
}

} // namespace

void addInteropSyncRoutes(Router& router)
{
    const std::string root(kInteropRoot);
    const std::string connection = root + "connections/{id}/";
    // 16 KiB, for bodies that carry identifiers, numbers and a few candidates but no document.
    constexpr std::uint64_t small = 16 << 10;
    // A document of the largest size, its references and the rest of the body.
    constexpr std::uint64_t publication = kMaxSnapshotBytes + (512 << 10);
    Route state{"GET", connection + "state/", Access::SignedIn, getState};
    // Set on this route alone, as its answer carries the whole document. The other JSON answers
    // here leave it out.
    state.largeReply = true;
    router.add(std::move(state));
    // The body limit lies above the document limit, so a document slightly too large still reaches
    // readPublication and gets snapshot_too_large, the reason a client can then give when it
    // pauses.
    router.add({"POST", connection + "state/", Access::SignedIn, publishState, false, BodyKind::Small, publication});
    router.add({"POST", connection + "state/ack/", Access::SignedIn, acknowledgeState, false, BodyKind::Small, small});
    router.add({"POST", connection + "editor/", Access::SignedIn, changeEditor, false, BodyKind::Small, small});
    router.add({"POST", connection + "pause/", Access::SignedIn, pauseSync, false, BodyKind::Small, small});
    // Handlers read path parameters by position: the connection is 0, the asset 1, the version 2.
    // Reordering the path would change their meaning.
    router.add({"GET", connection + "references/{asset}/{version}/original/", Access::SignedIn, referenceFile});
    // The one route here under endpoints: its id names the caller's endpoint, not a connection,
    // and one call serves all connections of that endpoint.
    router.add({"POST", root + "endpoints/{id}/lan/", Access::SignedIn, advertise, false, BodyKind::Small, small});
    router.add({"GET", connection + "transport/", Access::SignedIn, negotiate});
    router.add({"POST", connection + "transport/offer/", Access::SignedIn, offer, false, BodyKind::Small, small});
    router.add({"POST", connection + "transport/verify/", Access::SignedIn, verify, false, BodyKind::Small, small});
    router.add({"POST", connection + "transport/renew/", Access::SignedIn, renewRoute, false, BodyKind::Small, small});
    // Takes the same body size as publishing, because the editor sends the full document when it
    // falls back.
    router.add({"POST", connection + "transport/fallback/", Access::SignedIn, fallback, false, BodyKind::Small, publication});
}

} // namespace orvane::server
