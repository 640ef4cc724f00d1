/*
 * Checks a server's metrics from outside, both by reading their text directly and by letting a
 * real Prometheus scrape them. For the direct way, metricsBase() finds the address in the server's
 * log, and scrape() fetches the page and has parseExposition() turn it into samples and a list of
 * format problems. For the other, TestPrometheus writes a configuration, starts the program as a
 * ChildProgram, learns its port from its log and then asks its HTTP API. Samples are keyed by the
 * text series() builds, so lookups must build their keys the same way.
 */
#include "support/TestMetrics.h"

#include "support/TestChannel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace orvane::server::test {

namespace fs = std::filesystem;

namespace {

bool isNameStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

bool isNameChar(char c)
{
    return isNameStart(c) || (c >= '0' && c <= '9');
}

std::optional<double> parseNumber(const std::string& text)
{
    // The infinities are matched by hand, since from_chars accepts no leading plus sign.
    if (text == "+Inf")
        return HUGE_VAL;
    if (text == "-Inf")
        return -HUGE_VAL;
    if (text == "NaN")
        return std::nan("");
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "12x" stops at the x and an empty text fails at once, so
    // both are refused.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The family a sample belongs to: a histogram's "_bucket", "_sum" and "_count" are its own.
std::string familyOf(const std::string& name, const std::map<std::string, std::string>& types)
{
    // With "wait_seconds" declared a histogram, "wait_seconds_bucket" gives "wait_seconds". A
    // counter named "jobs_count" keeps its full name, because no histogram "jobs" is declared. A
    // name that is nothing but a suffix is left alone, as its base would be empty.
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        const std::string end(suffix);
        if (name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0) {
            const std::string base = name.substr(0, name.size() - end.size());
            const auto found = types.find(base);
            if (found != types.end() && found->second == "histogram")
                return base;
        }
    }
    return name;
}

} // namespace

std::optional<double> Exposition::value(const std::string& key) const
{
    const auto found = samples.find(key);
    if (found == samples.end())
        return std::nullopt;
    return found->second;
}

double Exposition::valueOr0(const std::string& key) const
{
    // An absent series reads as 0, which suits a counter that may not have been written yet;
    // value() tells the two cases apart.
    return value(key).value_or(0);
}

std::string series(const std::string& name, std::vector<std::pair<std::string, std::string>> labels)
{
    if (labels.empty())
        return name;
    // Sorting makes the key independent of label order: b="2" and a="1" on m give m{a="1",b="2"}
    // either way round. Values are put in unescaped, which agrees with the parser, since it undoes
    // the escapes before it calls this.
    std::sort(labels.begin(), labels.end());
    std::string key = name + "{";
    for (std::size_t i = 0; i < labels.size(); ++i)
        key += (i ? "," : "") + labels[i].first + "=\"" + labels[i].second + "\"";
    return key + "}";
}

// Bad text is reported in `problems` and reading goes on with the next line, so one pass lists
// every fault it finds. A sample that cannot be read is left out of `samples`; one that is merely
// undeclared or repeated is still stored.
Exposition parseExposition(const std::string& text)
{
    Exposition result;
    std::set<std::string> helped;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    const auto problem = [&](const std::string& what) {
        result.problems.push_back("line " + std::to_string(number) + ": " + what + ": " + line);
    };
    if (!text.empty() && text.back() != '\n')
        result.problems.push_back("the text does not end with a line feed");
    while (std::getline(lines, line)) {
        ++number;
        if (line.empty())
            continue;
        if (line.starts_with("# HELP ")) {
            const std::string rest = line.substr(7);
            // A HELP line without a text has no second space, and then the whole rest is the name.
            helped.insert(rest.substr(0, rest.find(' ')));
            continue;
        }
        if (line.starts_with("# TYPE ")) {
            std::istringstream words(line.substr(7));
            std::string name;
            std::string type;
            words >> name >> type;
            if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" && type != "untyped")
                problem("unknown type");
            if (!helped.count(name))
                problem("TYPE without HELP before it");
            if (result.types.count(name))
                problem("family declared twice");
            // Recorded even after a problem, so that the family's samples are not reported as
            // undeclared too. Of two declarations the later type stands.
            result.types[name] = type;
            continue;
        }
        if (line.starts_with("#"))
            continue;
        // i walks the line once. In m{a="1"} 5 the name ends at 1, the label a is read from 2 to
        // 3, its value starts at 5 and the closing quote is at 6; after the brace i is 8, on the
        // space before the value.
        std::size_t i = 0;
        if (!isNameStart(line[0])) {
            problem("bad metric name");
            continue;
        }
        while (i < line.size() && isNameChar(line[i]))
            ++i;
        const std::string name = line.substr(0, i);
        std::vector<std::pair<std::string, std::string>> labels;
        bool bad = false;
        if (i < line.size() && line[i] == '{') {
            ++i;
            while (i < line.size() && line[i] != '}') {
                const std::size_t start = i;
                while (i < line.size() && isNameChar(line[i]))
                    ++i;
                const std::string label = line.substr(start, i - start);
                // A label needs a name and then =" at once. The comparison also holds at the very
                // end of the line, where it finds nothing and differs.
                if (label.empty() || !isNameStart(label[0]) || line.compare(i, 2, "=\"") != 0) {
                    bad = true;
                    break;
                }
                i += 2;
                std::string value;
                for (; i < line.size() && line[i] != '"'; ++i) {
                    if (line[i] != '\\') {
                        value += line[i];
                        continue;
                    }
                    ++i;
                    if (i < line.size() && line[i] == 'n')
                        value += '\n';
                    else if (i < line.size() && (line[i] == '\\' || line[i] == '"'))
                        value += line[i];
                    else
                        bad = true;
                }
                // A backslash at the end of the line leaves i one past the size, hence >= and not
                // ==.
                if (i >= line.size()) {
                    bad = true;
                    break;
                }
                ++i; // the closing quote
                labels.emplace_back(label, value);
                // The comma is stepped over before the brace is looked for, so one after the last
                // label is accepted.
                if (i < line.size() && line[i] == ',')
                    ++i;
            }
            if (i >= line.size())
                bad = true;
            else
                ++i; // "}"
        }
        // A space must follow the name or the brace. A line that is only a name also ends up here.
        if (bad || i >= line.size() || line[i] != ' ') {
            problem("bad labels");
            continue;
        }
        // The value runs to the next space or the end of the line; what follows it, such as a
        // timestamp, is not read.
        const std::string valueText = line.substr(i + 1, line.find(' ', i + 1) - i - 1);
        const std::optional<double> value = parseNumber(valueText);
        if (!value) {
            problem("bad value");
            continue;
        }
        // `types` holds only what was declared further up, so a TYPE line that comes after its
        // samples does not count for them.
        const std::string family = familyOf(name, result.types);
        if (!result.types.count(family))
            problem("sample of an undeclared family");
        const std::string key = series(name, labels);
        if (result.samples.count(key))
            problem("series twice");
        // The same labels in another order make the same key, so they count as a repeat; the later
        // value replaces the earlier.
        result.samples[key] = *value;
    }
    return result;
}

std::string metricsBase(const ServerProcess& server)
{
    const std::regex address(R"(metrics at (http://[^ "/]+)/metrics)");
    std::smatch match;
    std::string log;
    waitUntil([&] {
        log = server.errorOutput();
        return std::regex_search(log, match, address);
    });
    if (match.empty())
        throw std::runtime_error("the log names no metrics address: " + log);
    return match[1];
}

Exposition scrape(const std::string& metricsBase)
{
    TestHttpClient client(metricsBase);
    const HttpAnswer answer = client.get("/metrics");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
    Exposition exposition = parseExposition(answer.body);
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(exposition.problems.empty()) << exposition.problems.front();
    return exposition;
}

std::set<int> listeningPorts(int pid)
{
    std::map<std::string, int> listening; // socket inode -> port
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // State 0A is a listening socket. The local address is hexadecimal, so "0100007F:1F90"
            // gives port 0x1F90, which is 8080. The inode is kept as text, to be compared with the
            // descriptor links below.
            if (state == "0A")
                listening[inode] = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        }
    }
    std::set<int> ports;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        // A descriptor may be closed between the listing and this read; the error code lets the
        // loop pass over it instead of throwing.
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (error || !target.starts_with("socket:["))
            continue;
        // Cuts the inode out of the link: "socket:[12345]" has 14 characters, and the 5 from
        // position 8 are "12345".
        const auto found = listening.find(target.substr(8, target.size() - 9));
        if (found != listening.end())
            ports.insert(found->second);
    }
    return ports;
}

std::string queryEncode(const std::string& text)
{
    std::string out;
    for (const char sign : text) {
        // As an unsigned char, a byte above 127 is valid for isalnum and prints as two hex digits.
        // A space becomes %20, and each byte of a UTF-8 character is escaped by itself.
        const auto c = static_cast<unsigned char>(sign);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

ChildProgram::ChildProgram(const std::vector<std::string>& arguments, const fs::path& outputFile)
    : outputFile_(outputFile)
{
    pid_ = ::fork();
    if (pid_ == 0) {
        const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        // execv wants writable strings and a null at the end of the list. The first argument must
        // be the program's path, since execv does not search PATH.
        std::vector<std::string> copy = arguments;
        std::vector<char*> argv;
        for (std::string& argument : copy)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
}

ChildProgram::~ChildProgram()
{
    // Once waitForExit() has collected the child there is nothing left to signal.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    // A negative result means the child has not been collected within ten seconds of SIGTERM, so
    // it is killed and waited for again, lest it outlive the test.
    if (waitForExit(std::chrono::seconds(10)) < 0) {
        ::kill(pid_, SIGKILL);
        waitForExit();
    }
}

int ChildProgram::waitForExit(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // The system may reuse a collected pid, so it is forgotten here and the destructor
            // cannot signal another process. Later calls skip the loop and return the stored code.
            // Death by a signal is reported as a shell does: SIGKILL, number 9, gives 137.
            pid_ = -1;
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (done < 0 || std::chrono::steady_clock::now() > deadline)
            return -1;
        ::usleep(10'000);
    }
    return exitCode_;
}

std::string ChildProgram::output() const
{
    // Read afresh on each call, so a caller can poll it while the child is still writing. Both
    // standard output and standard error go to this file.
    std::ifstream in(outputFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    // Folders are tried in the order of PATH and the first hit wins; an empty path means that none
    // has the program.
    while (std::getline(folders, folder, ':')) {
        const fs::path candidate = fs::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

namespace {

std::vector<std::string> prometheusArguments(const fs::path& program, const fs::path& folder, const std::string& target,
                                             std::chrono::seconds interval, std::chrono::seconds timeout)
{
    const fs::path config = folder / "prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: " << interval.count() << "s\n  scrape_timeout: "
                          << timeout.count() << "s\n  evaluation_interval: " << interval.count()
                          << "s\nscrape_configs:\n  - job_name: orvane\n    static_configs:\n      - targets: ['"
                          << target << "']\n";
    // It listens on a port the system picks, and says which in its log.
    return {program.string(), "--config.file=" + config.string(), "--storage.tsdb.path=" + (folder / "tsdb").string(),
            "--web.listen-address=127.0.0.1:0"};
}

} // namespace

TestPrometheus::TestPrometheus(const fs::path& program, const fs::path& folder, const std::string& target,
                               std::chrono::seconds interval, std::chrono::seconds timeout)
    : running_(prometheusArguments(program, folder, target, interval, timeout), folder / "prometheus.log")
{
    std::string address;
    // running_ is built first, so the program is already writing its log. If the constructor
    // throws below, the destructor of running_ still ends the program.
    const bool listening = waitUntil(
        [&] {
            const std::string text = running_.output();
            const std::string mark = "msg=\"Listening on\" address=";
            const std::size_t at = text.find(mark);
            if (at == std::string::npos)
                return false;
            const std::size_t from = at + mark.size();
            address = "http://" + text.substr(from, text.find_first_of(" \n", from) - from);
            return true;
        },
        std::chrono::seconds(120));
    if (!listening)
        throw std::runtime_error("prometheus did not start: " + running_.output());
    api_ = std::make_unique<TestHttpClient>(address);
}

std::optional<double> TestPrometheus::query(const std::string& expression)
{
    try {
        // The answer is kept in a variable because `result` refers into it.
        const json::value answer = api_->get("/api/v1/query?query=" + queryEncode(expression)).json();
        const json::array& result = answer.at("data").at("result").as_array();
        // Only an expression that yields exactly one series has an answer here; none yet, or
        // several, gives nothing.
        if (result.size() != 1)
            return std::nullopt;
        // A result's "value" is a pair of time and number, with the number sent as a string.
        return std::stod(std::string(result.at(0).at("value").as_array().at(1).as_string()));
    } catch (const std::exception&) {
        return std::nullopt; // not up yet
    }
}

std::string TestPrometheus::targetHealth()
{
    try {
        // The array is copied, since the parsed answer is gone at the end of this statement.
        // Health is given only when there is exactly one active target, and a failed request reads
        // as "" so that a caller can poll.
        const json::array targets = api_->get("/api/v1/targets").json().at("data").at("activeTargets").as_array();
        return targets.size() == 1 ? std::string(targets.at(0).at("health").as_string()) : "";
    } catch (const std::exception&) {
        return "";
    }
}

} // namespace orvane::server::test
