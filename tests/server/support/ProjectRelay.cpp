/*
 * Plays an editor and a viewer against a server and checks that what one sends reaches the other.
 * The constructor signs both in, connects them and opens the viewer's channel. After that, relay,
 * chat and shareFile each renew the connection if it is due, send as the editor and wait for the
 * matching event on the channel; relay and shareFile then fetch the content as the viewer. These
 * three return an empty string on success and otherwise tell which step failed, while the
 * constructor throws. Document, revision, tokens and the count of seen frames carry over between
 * calls.
 */
#include "support/ProjectRelay.h"

#include "contract/Secrets.h"
#include "store/FileStore.h"
#include "support/InteropSupport.h"
#include "support/LiveSyncProject.h"

#include <stdexcept>

namespace orvane::server::test {

namespace {

constexpr const char* kWorkspace = "5d6e7f80-9a1b-4c2d-8e3f-4a5b6c7d8e9f";
// The programs renew every 30 s; the leases last longer.
constexpr std::chrono::seconds kKeepEvery{20};

std::string answered(const char* what, const HttpAnswer& answer)
{
    // The body is cut to 300 characters, since an answer here may hold a whole design.
    return std::string(what) + " answered " + std::to_string(answer.status) + ": " + answer.body.substr(0, 300);
}

std::string textOf(const json::object& object, const char* key)
{
    const json::value* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Whether a frame of the channel is the event of that type about that command.
bool isCommandEvent(const json::object& frame, const char* type, const std::string& command)
{
    // A frame without an object as payload is simply no match; the wait goes on instead of ending
    // in an exception.
    const json::value* payload = frame.if_contains("payload");
    return textOf(frame, "type") == type && payload && payload->is_object()
        && textOf(payload->as_object(), "command_id") == command;
}

} // namespace

ProjectRelay::ProjectRelay(const std::string& baseAddress, const Account& editor, const Account& viewer,
                           std::size_t lamps)
    : document_(liveSyncProject(lamps)), editor_(baseAddress), viewer_(baseAddress)
{
    // The pairs hold pointers, so the tokens and endpoint ids land in editor_ and viewer_
    // themselves and not in copies.
    for (auto [program, account] : {std::pair{&editor_, &editor}, std::pair{&viewer_, &viewer}}) {
        HttpAnswer answer;
        program->access = signIn(program->client, account->name, account->password, &answer);
        program->refresh = textOf(answer.object(), "refresh_token");
        if (program->access.empty() || program->refresh.empty())
            throw std::runtime_error(answered("signing in", answer));
        program->endpoint = registerEndpoint(program->client, program->access);
    }
    if (editor_.endpoint.empty() || viewer_.endpoint.empty()
        || !befriend(editor_.client, editor_.access, viewer_.access, viewer.userId))
        throw std::runtime_error("registering the programs failed");
    // The channel is opened, and its hello awaited, before the invitation is sent, so the viewer
    // is already listening when the first publication, message or file offer goes out. The ticket
    // is taken with the viewer's own token for the viewer's own endpoint.
    channel_ = std::make_unique<TestChannel>(
        baseAddress, channelTarget(channelTicket(viewer_.client, viewer_.access, viewer_.endpoint)));
    if (!channel_->waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }))
        throw std::runtime_error("the viewer's channel did not open");
    connection_ = invite(editor_.client, editor_.access, editor_.endpoint, viewer_.endpoint);
    // The invitation must succeed first, because its id names the connection that the viewer
    // accepts here and that the later calls put into their paths.
    if (connection_.empty()
        || decide(viewer_.client, viewer_.access, connection_, viewer_.endpoint, true).status != 200)
        throw std::runtime_error("connecting the programs failed");
    kept_ = std::chrono::steady_clock::now();
}

// Sends with the program's current access token. If that token is no longer valid, it renews both
// tokens and sends the same call once more. `call` is a copy owned by this method, so body and
// headers are still there for the second attempt, with the same command id or idempotency key.
HttpAnswer ProjectRelay::send(Program& program, HttpCall call)
{
    call.token = program.access;
    HttpAnswer answer = program.client.send(call);
    // Only this one code leads to a renewal; another 401 goes back to the caller as it is.
    if (answer.status != 401 || answer.code() != "token_not_valid")
        return answer;
    // The refresh token turns once per use: the answer brings the next one with a new access token.
    const HttpAnswer renewed = program.client.post("/api/v1/auth/refresh/", json::object{{"refresh_token", program.refresh}});
    const json::object tokens = renewed.object();
    // The answer to the renewal goes back in place of the first 401, so a failure message shows
    // why the renewal was refused.
    if (renewed.status != 200 || textOf(tokens, "access_token").empty() || textOf(tokens, "refresh_token").empty())
        return renewed;
    // Both tokens are replaced together: the refresh token just used is spent, and keeping it
    // would make the next renewal fail.
    program.access = textOf(tokens, "access_token");
    program.refresh = textOf(tokens, "refresh_token");
    call.token = program.access;
    return program.client.send(call);
}

HttpAnswer ProjectRelay::post(Program& program, const std::string& target, const json::value& body)
{
    // The token is left empty here because send fills it in from the program.
    return send(program, HttpCall{"POST", target, json::serialize(body), "application/json; charset=utf-8", {}, {}});
}

// Both programs renew their hold on the connection, and the editor, which has no channel here,
// reports its presence (the viewer's channel speaks for the viewer).
std::string ProjectRelay::renewConnection()
{
    const HttpAnswer heartbeat =
        post(editor_, "/api/v1/interop/endpoints/" + editor_.endpoint + "/heartbeat/", json::object{});
    if (heartbeat.status != 200)
        return answered("the editor's heartbeat", heartbeat);
    // Each program renews with its own token and its own endpoint id; the first refusal ends the
    // loop and is reported under that program's name.
    for (Program* program : {&editor_, &viewer_}) {
        const HttpAnswer renewal =
            post(*program, connectionPath(connection_, "renew/"), json::object{{"endpoint_id", program->endpoint}});
        if (renewal.status != 200)
            return answered(program == &editor_ ? "the editor's renewal" : "the viewer's renewal", renewal);
    }
    return {};
}

std::string ProjectRelay::keepConnection()
{
    // No timer runs here. The connection is kept only because relay, chat and shareFile call this
    // first, so a caller that pauses longer than the lease between them would lose it. Up to 20 s
    // after the last renewal nothing is sent.
    if (std::chrono::steady_clock::now() - kept_ <= kKeepEvery)
        return {};
    kept_ = std::chrono::steady_clock::now();
    return renewConnection();
}

// Waits for a frame that matches and gives it back, or nothing once kHangGuard has run out. After
// a match seenFrames_ moves up to the channel's full frame count, so frames that came in beside
// the match count as seen too. That suits callers that send one thing and await its event before
// sending the next.
std::optional<json::object> ProjectRelay::heard(const std::function<bool(const json::object&)>& match)
{
    std::optional<json::object> frame = channel_->waitFor(match, kHangGuard, seenFrames_);
    if (frame)
        seenFrames_ = channel_->frameCount();
    return frame;
}

std::string ProjectRelay::relay(bool compareWhole)
{
    if (std::string failure = keepConnection(); !failure.empty())
        return failure;
    const std::string statePath = connectionPath(connection_, "state/");
    // The edit takes the number the new revision will get. At revision_ 4 this applies edit 5,
    // publishes it with base_revision 4 and then expects the server to announce revision 5.
    editLiveSyncProject(document_, revision_ + 1);
    HttpCall publication;
    publication.method = "POST";
    publication.target = statePath;
    publication.body = json::serialize(json::object{{"endpoint_id", editor_.endpoint},
                                                    {"command_id", newUuid()},
                                                    {"base_revision", revision_},
                                                    {"epoch", 1},
                                                    {"workspace_id", kWorkspace},
                                                    {"document", document_},
                                                    {"references", json::array{}}});
    // Measured before the call is moved into send, which leaves the body here in an unspecified
    // state.
    lastBodyBytes_ = publication.body.size();
    const HttpAnswer published = send(editor_, std::move(publication));
    if (published.status != 200)
        return answered("a publication", published);
    ++revision_;
    const std::int64_t revision = revision_;
    // The fetch waits for this event, as a viewer learns of a new state from its channel. The type
    // is tested first, so the payload's revision is read only from state.changed frames.
    if (!heard([revision](const json::object& frame) {
            return frame.at("type") == "state.changed" && frame.at("payload").at("revision") == revision;
        }))
        return "no state.changed for revision " + std::to_string(revision);
    const HttpAnswer fetched = send(viewer_, HttpCall{"GET", statePath, {}, {}, {}, {}});
    if (fetched.status != 200)
        return answered("the viewer's fetch", fetched);
    // The full comparison parses the answer and compares the document member by member. The other
    // branch saves that work and looks only at the start of the text, so it needs `revision` to be
    // the first member, written without spaces. For revision 12 it expects {"revision":12, and the
    // comma keeps 120 from passing.
    if (compareWhole) {
        const json::object state = fetched.object();
        if (state.if_contains("revision") == nullptr || state.at("revision") != revision
            || state.if_contains("document") == nullptr || state.at("document") != document_)
            return "the fetched state is not revision " + std::to_string(revision) + " as published";
    } else if (fetched.body.rfind("{\"revision\":" + std::to_string(revision) + ",", 0) != 0) {
        return "the fetched state is not revision " + std::to_string(revision) + ": " + fetched.body.substr(0, 100);
    }
    return {};
}

std::string ProjectRelay::chat(const std::string& text)
{
    if (std::string failure = keepConnection(); !failure.empty())
        return failure;
    // Made here and sent with the message, so the event can be told from those of other messages
    // by its command_id.
    const std::string command = newUuid();
    const HttpAnswer sent = post(editor_, connectionPath(connection_, "messages/"),
                                 json::object{{"endpoint_id", editor_.endpoint}, {"command_id", command}, {"text", text}});
    if (sent.status != 201)
        return answered("a chat message", sent);
    if (!heard([&command](const json::object& frame) { return isCommandEvent(frame, "message.created", command); }))
        return "the viewer never heard chat message " + command;
    return {};
}

// Takes a file the whole way: the editor uploads it as an asset and offers that version on the
// connection, then the viewer hears the offer, downloads from the address in it, compares the
// bytes and acknowledges the command.
std::string ProjectRelay::shareFile(const std::string& fileName, const std::string& bytes)
{
    if (std::string failure = keepConnection(); !failure.empty())
        return failure;
    // The digest is taken from the same bytes that go into the file part, and the connection's id
    // goes along with the upload.
    const std::vector<TestHttpClient::Part> parts{{"title", fileName, std::nullopt},
                                                  {"interconnect_connection_id", connection_, std::nullopt},
                                                  {"metadata", "{}", std::nullopt},
                                                  {"sha256", sha256Hex(bytes), std::nullopt},
                                                  {"file", bytes, fileName}};
    const auto [boundary, form] = multipartBody(parts);
    const HttpAnswer uploaded = send(editor_, HttpCall{"POST", "/api/v1/assets/", form,
                                                       "multipart/form-data; boundary=\"" + boundary + "\"", {},
                                                       {{"Idempotency-Key", newUuid()}}});
    if (uploaded.status != 201)
        return answered("an upload", uploaded);
    const json::object work = uploaded.object();
    const std::string command = newUuid();
    // The offer carries no bytes, only the asset and version ids from the upload's answer, so it
    // cannot be sent before the upload has succeeded.
    const HttpAnswer offered = post(
        editor_, connectionPath(connection_, "files/"),
        json::object{{"endpoint_id", editor_.endpoint},
                     {"command_id", command},
                     {"purpose", "open"},
                     {"reference", json::object{{"asset_id", work.at("id")},
                                                {"version_id", work.at("current_version").at("id")},
                                                {"component", "design"},
                                                {"purpose", "open"}}}});
    if (offered.status != 201)
        return answered("a file offer", offered);
    // The frame itself is kept this time, because the download address is read from its payload.
    const std::optional<json::object> offer =
        heard([&command](const json::object& frame) { return isCommandEvent(frame, "file.offered", command); });
    if (!offer)
        return "the viewer never heard file offer " + command;
    const std::string address = textOf(offer->at("payload").at("reference").as_object(), "original_url");
    const HttpAnswer downloaded = send(viewer_, HttpCall{"GET", address, {}, {}, {}, {}});
    if (downloaded.status != 200)
        return answered("a download", downloaded);
    if (downloaded.body != bytes)
        return "the download of " + fileName + " is not the bytes uploaded";
    // Sent as the viewer, with the offer's command id in the path, and only after the bytes have
    // proved equal, so a damaged download is never acknowledged as a success.
    const HttpAnswer acknowledged =
        post(viewer_, connectionPath(connection_, "commands/" + command + "/ack/"),
             json::object{{"endpoint_id", viewer_.endpoint}, {"status", "success"}, {"detail", "文件已保存"}});
    if (acknowledged.status != 200)
        return answered("the viewer's acknowledgement", acknowledged);
    return {};
}

} // namespace orvane::server::test
