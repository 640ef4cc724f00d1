#include "support/ProjectRelay.h"

#include "contract/Secrets.h"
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
    return std::string(what) + " answered " + std::to_string(answer.status) + ": " + answer.body.substr(0, 300);
}

} // namespace

ProjectRelay::ProjectRelay(const std::string& baseAddress, const Account& editor, const Account& viewer,
                           std::size_t lamps)
    : document_(liveSyncProject(lamps)), editorClient_(baseAddress), viewerClient_(baseAddress)
{
    editorToken_ = signIn(editorClient_, editor.name, editor.password);
    viewerToken_ = signIn(viewerClient_, viewer.name, viewer.password);
    if (editorToken_.empty() || viewerToken_.empty())
        throw std::runtime_error("signing in failed");
    editorEndpoint_ = registerEndpoint(editorClient_, editorToken_);
    viewerEndpoint_ = registerEndpoint(viewerClient_, viewerToken_);
    if (editorEndpoint_.empty() || viewerEndpoint_.empty()
        || !befriend(editorClient_, editorToken_, viewerToken_, viewer.userId))
        throw std::runtime_error("registering the programs failed");
    channel_ = std::make_unique<TestChannel>(
        baseAddress, channelTarget(channelTicket(viewerClient_, viewerToken_, viewerEndpoint_)));
    if (!channel_->waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }))
        throw std::runtime_error("the viewer's channel did not open");
    connection_ = invite(editorClient_, editorToken_, editorEndpoint_, viewerEndpoint_);
    if (connection_.empty() || decide(viewerClient_, viewerToken_, connection_, viewerEndpoint_, true).status != 200)
        throw std::runtime_error("connecting the programs failed");
    kept_ = std::chrono::steady_clock::now();
}

// Both programs renew their hold on the connection, and the editor, which has no channel here,
// reports its presence (the viewer's channel speaks for the viewer).
std::string ProjectRelay::keepConnection()
{
    const HttpAnswer heartbeat = editorClient_.post("/api/v1/interop/endpoints/" + editorEndpoint_ + "/heartbeat/",
                                                    json::object{}, editorToken_);
    if (heartbeat.status != 200)
        return answered("the editor's heartbeat", heartbeat);
    const HttpAnswer editorRenewal = editorClient_.post(connectionPath(connection_, "renew/"),
                                                        json::object{{"endpoint_id", editorEndpoint_}}, editorToken_);
    if (editorRenewal.status != 200)
        return answered("the editor's renewal", editorRenewal);
    const HttpAnswer viewerRenewal = viewerClient_.post(connectionPath(connection_, "renew/"),
                                                        json::object{{"endpoint_id", viewerEndpoint_}}, viewerToken_);
    if (viewerRenewal.status != 200)
        return answered("the viewer's renewal", viewerRenewal);
    return {};
}

std::string ProjectRelay::relay(bool compareWhole)
{
    if (std::chrono::steady_clock::now() - kept_ > kKeepEvery) {
        kept_ = std::chrono::steady_clock::now();
        if (std::string failure = keepConnection(); !failure.empty())
            return failure;
    }
    const std::string statePath = connectionPath(connection_, "state/");
    editLiveSyncProject(document_, revision_ + 1);
    HttpCall publication;
    publication.method = "POST";
    publication.target = statePath;
    publication.token = editorToken_;
    publication.body = json::serialize(json::object{{"endpoint_id", editorEndpoint_},
                                                    {"command_id", newUuid()},
                                                    {"base_revision", revision_},
                                                    {"epoch", 1},
                                                    {"workspace_id", kWorkspace},
                                                    {"document", document_},
                                                    {"references", json::array{}}});
    lastBodyBytes_ = publication.body.size();
    const HttpAnswer published = editorClient_.send(publication);
    if (published.status != 200)
        return answered("a publication", published);
    ++revision_;
    const std::int64_t revision = revision_;
    const std::optional<json::object> told = channel_->waitFor(
        [revision](const json::object& frame) {
            return frame.at("type") == "state.changed" && frame.at("payload").at("revision") == revision;
        },
        kHangGuard, seenFrames_);
    if (!told)
        return "no state.changed for revision " + std::to_string(revision);
    seenFrames_ = channel_->frameCount();
    const HttpAnswer fetched = viewerClient_.get(statePath, viewerToken_);
    if (fetched.status != 200)
        return answered("the viewer's fetch", fetched);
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

} // namespace orvane::server::test
