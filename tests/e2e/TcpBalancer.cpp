// A TCP load balancer for the end-to-end tests, as a team puts one before several instances of
// its server: each new connection goes to the next instance in turn, an instance that does not
// take it is passed over for the one after, and the bytes pass both ways untouched (TLS ends at
// the instances).
//
//   orvane_e2e_balancer LISTEN_HOST:PORT INSTANCE_HOST:PORT...
//
// It writes "listening HOST:PORT" to stdout once it listens and runs until it is ended.

#include <boost/asio.hpp>

#include <array>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::endpoint parseEndpoint(const std::string& text)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        throw std::invalid_argument("HOST:PORT wanted, not " + text);
    return {asio::ip::make_address(text.substr(0, colon)),
            static_cast<unsigned short>(std::stoul(text.substr(colon + 1)))};
}

// One client's connection and the instance it was passed to.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket client, const std::vector<tcp::endpoint>& instances, std::size_t first)
        : client_(std::move(client)), instance_(client_.get_executor()), instances_(instances), next_(first)
    {
    }

    void start() { connect(instances_.size()); }

private:
    void connect(std::size_t triesLeft)
    {
        if (triesLeft == 0) {
            close();
            return;
        }
        const tcp::endpoint target = instances_[next_++ % instances_.size()];
        instance_.async_connect(target, [self = shared_from_this(), triesLeft](const boost::system::error_code& error) {
            if (error) {
                boost::system::error_code ignored;
                self->instance_.close(ignored);
                self->connect(triesLeft - 1);
                return;
            }
            self->pump(self->client_, self->instance_, self->toInstance_);
            self->pump(self->instance_, self->client_, self->toClient_);
        });
    }

    void pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buffer)
    {
        from.async_read_some(asio::buffer(buffer), [self = shared_from_this(), &from, &to,
                                                    &buffer](const boost::system::error_code& error, std::size_t size) {
            if (error) {
                self->close();
                return;
            }
            asio::async_write(to, asio::buffer(buffer.data(), size),
                              [self, &from, &to, &buffer](const boost::system::error_code& failed, std::size_t) {
                                  if (failed)
                                      self->close();
                                  else
                                      self->pump(from, to, buffer);
                              });
        });
    }

    // Either side ending ends both, as a dead instance's connections end for its clients.
    void close()
    {
        boost::system::error_code ignored;
        client_.close(ignored);
        instance_.close(ignored);
    }

    tcp::socket client_;
    tcp::socket instance_;
    const std::vector<tcp::endpoint>& instances_;
    std::size_t next_;
    std::array<char, 16384> toInstance_{};
    std::array<char, 16384> toClient_{};
};

void accept(tcp::acceptor& acceptor, const std::vector<tcp::endpoint>& instances, std::size_t& turn)
{
    acceptor.async_accept([&](const boost::system::error_code& error, tcp::socket client) {
        if (!error)
            std::make_shared<Session>(std::move(client), instances, turn++)->start();
        accept(acceptor, instances, turn);
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: orvane_e2e_balancer LISTEN_HOST:PORT INSTANCE_HOST:PORT...\n";
        return 2;
    }
    try {
        std::vector<tcp::endpoint> instances;
        for (int i = 2; i < argc; ++i)
            instances.push_back(parseEndpoint(argv[i]));
        asio::io_context context;
        tcp::acceptor acceptor(context, parseEndpoint(argv[1]));
        const tcp::endpoint listening = acceptor.local_endpoint();
        std::printf("listening %s:%u\n", listening.address().to_string().c_str(), listening.port());
        std::fflush(stdout);
        std::size_t turn = 0;
        accept(acceptor, instances, turn);
        context.run();
    } catch (const std::exception& error) {
        std::cerr << "orvane_e2e_balancer: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
