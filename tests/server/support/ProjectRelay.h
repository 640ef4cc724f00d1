#pragma once

#include "support/TestChannel.h"
#include "support/TestHttp.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace orvane::server::test {

// An editor program and a viewer program of two accounts, friends with a live connection on the
// server at `baseAddress`, carrying the editor's design through the server as the programs do:
// the editor publishes the whole document after each edit, the viewer hears "state.changed" on
// its event channel and fetches the state. Both keep their hold on the connection as they run.
class ProjectRelay {
public:
    struct Account {
        std::string name;
        std::string password;
        std::int64_t userId = 0;
    };
    // Throws, saying why, when the programs cannot be set up.
    ProjectRelay(const std::string& baseAddress, const Account& editor, const Account& viewer, std::size_t lamps);

    // The next edit carried through: "" when the viewer fetched it, what went wrong otherwise. With
    // `compareWhole` the fetched state is read whole and compared with what was published; else
    // only its revision, which comes first.
    std::string relay(bool compareWhole = false);

    std::int64_t revision() const { return revision_; }
    // The design as last published.
    const json::object& document() const { return document_; }
    // The size of the editor's last publication, as sent.
    std::size_t lastBodyBytes() const { return lastBodyBytes_; }

private:
    std::string keepConnection();

    json::object document_;
    TestHttpClient editorClient_;
    TestHttpClient viewerClient_;
    std::string editorToken_;
    std::string viewerToken_;
    std::string editorEndpoint_;
    std::string viewerEndpoint_;
    std::string connection_;
    std::unique_ptr<TestChannel> channel_;
    std::int64_t revision_ = 0;
    std::size_t seenFrames_ = 0;
    std::size_t lastBodyBytes_ = 0;
    std::chrono::steady_clock::time_point kept_;
};

} // namespace orvane::server::test
