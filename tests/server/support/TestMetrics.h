#pragma once

#include "support/TestHttp.h"
#include "support/TestServer.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvane::server::test {

// A scrape read strictly as the Prometheus text format (version 0.0.4): every sample's family
// declared by "# HELP" and "# TYPE" before it, names and label names well formed, label values
// unescaped. Series are keyed as `series` writes them; `problems` lists what did not parse.
struct Exposition {
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types; // family name -> counter, gauge, histogram
    std::vector<std::string> problems;

    std::optional<double> value(const std::string& key) const;
    // 0 for a series not (yet) there.
    double valueOr0(const std::string& key) const;
};
Exposition parseExposition(const std::string& text);

// "name{a=\"x\",b=\"y\"}" with the labels sorted by name and values as they are (unescaped).
std::string series(const std::string& name, std::vector<std::pair<std::string, std::string>> labels = {});

// The address the log of a server started with --metrics-listen names ("http://HOST:PORT"),
// waited for.
std::string metricsBase(const ServerProcess& server);
// GET /metrics there, parsed; fails the test when it does not parse.
Exposition scrape(const std::string& metricsBase);

// The TCP ports a process listens on (from /proc), to see that it opens no listener unasked.
std::set<int> listeningPorts(int pid);

// Percent-encodes a query value.
std::string queryEncode(const std::string& text);

// A program the test starts (a real server: prometheus, say), its output in a file, killed with
// the object.
class ChildProgram {
public:
    ChildProgram(const std::vector<std::string>& arguments, const std::filesystem::path& outputFile);
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;
    std::string output() const;
    // The exit code (128 + signal), or -1 while it still runs after `limit`.
    int waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    int pid_ = -1;
    int exitCode_ = -1;
    std::filesystem::path outputFile_;
};

// The path of a program on PATH, or empty.
std::filesystem::path findProgram(const std::string& name);

// Prometheus itself (Debian's package), scraping one target ("HOST:PORT" of a metrics listener)
// as job "orvane" every `interval`, each scrape given `timeout`; its data in `folder`. Throws when
// it does not start.
class TestPrometheus {
public:
    TestPrometheus(const std::filesystem::path& program, const std::filesystem::path& folder, const std::string& target,
                   std::chrono::seconds interval = std::chrono::seconds(1),
                   std::chrono::seconds timeout = std::chrono::seconds(1));
    // The one value of an instant query, evaluated now; nothing while there is none (not up yet).
    std::optional<double> query(const std::string& expression);
    // The target's health as Prometheus last found it ("up", "down", "unknown"; empty before it
    // lists the target).
    std::string targetHealth();
    std::string output() const { return running_.output(); }

private:
    ChildProgram running_;
    std::unique_ptr<TestHttpClient> api_;
};

} // namespace orvane::server::test
