#pragma once

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <string>

namespace orvane::server {

// Loads the certificate chain and key of a TLS server: TLS 1.2 and 1.3 only, TLS 1.2 limited to
// forward-secret AEAD suites in the server's order. A key protected by a passphrase is refused
// with a message; nothing asks for a passphrase on the terminal.
void configureServerTls(boost::asio::ssl::context& context, const std::filesystem::path& certificateChain,
                        const std::filesystem::path& key);

// Why the first certificate of a chain file is not valid now (expired, or not valid yet), or "".
// A file that cannot be read is left to the loading, which says why.
std::string certificateDateProblem(const std::filesystem::path& certificateChain);

} // namespace orvane::server
