#pragma once

#include "support/TestChannel.h"
#include "support/TestHttp.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane::server::test {

// An editor program and a viewer program of two accounts, friends with a live connection on the
// server at `baseAddress`, carrying the editor's design through the server as the programs do:
// the editor publishes the whole document after each edit, the viewer hears "state.changed" on
// its event channel and fetches the state. Both keep their hold on the connection as they run,
// and their sign-ins: an access token that expired is renewed with the refresh token and the
// request sent again, as the program does.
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
    // A chat message from the editor that the viewer hears on its channel: "" or what went wrong.
    std::string chat(const std::string& text);
    // A file the editor uploads for the connection and offers; the viewer hears the offer and
    // downloads the bytes: "" when they came whole, what went wrong otherwise.
    std::string shareFile(const std::string& fileName, const std::string& bytes);
    // What the programs do while nobody edits: they renew their hold on the connection when it is
    // due. "" or what went wrong.
    std::string keepConnection();

    std::int64_t revision() const { return revision_; }
    // The design as last published.
    const json::object& document() const { return document_; }
    // The size of the editor's last publication, as sent.
    std::size_t lastBodyBytes() const { return lastBodyBytes_; }

private:
    struct Program {
        explicit Program(const std::string& baseAddress) : client(baseAddress) {}
        TestHttpClient client;
        std::string access;
        std::string refresh;
        std::string endpoint;
    };

    // Sends with the program's access token; once more after renewing it when it expired.
    HttpAnswer send(Program& program, HttpCall call);
    HttpAnswer post(Program& program, const std::string& target, const json::value& body);
    std::string renewConnection();
    // The first frame from the viewer's last seen one on that matches.
    std::optional<json::object> heard(const std::function<bool(const json::object&)>& match);

    json::object document_;
    Program editor_;
    Program viewer_;
    std::string connection_;
    std::unique_ptr<TestChannel> channel_;
    std::int64_t revision_ = 0;
    std::size_t seenFrames_ = 0;
    std::size_t lastBodyBytes_ = 0;
    std::chrono::steady_clock::time_point kept_;
};

} // namespace orvane::server::test
