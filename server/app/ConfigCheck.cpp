#include "app/ConfigCheck.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include <unistd.h>

#include <stdexcept>

namespace orvane::server {

namespace fs = std::filesystem;

namespace {

bool accessible(const fs::path& path, int mode) { return ::access(path.c_str(), mode) == 0; }

void checkDataFolder(const fs::path& data, bool externalStore)
{
    std::error_code error;
    if (fs::exists(data, error)) {
        if (!fs::is_directory(data, error))
            throw std::runtime_error("the data folder " + data.string() + " is not a folder");
        if (!accessible(data, R_OK | W_OK | X_OK))
            throw std::runtime_error("the data folder " + data.string() + " is not writable by this user");
        const fs::path database = data / "orvane.db";
        if (!externalStore && fs::exists(database, error) && !accessible(database, R_OK | W_OK))
            throw std::runtime_error("the store " + database.string() + " is not readable and writable by this user");
        return;
    }
    // serve creates it: the nearest folder that is there must let this user do so.
    fs::path parent = data.parent_path();
    while (!parent.empty() && !fs::exists(parent, error) && parent != parent.parent_path())
        parent = parent.parent_path();
    if (!fs::is_directory(parent, error) || !accessible(parent, W_OK | X_OK))
        throw std::runtime_error("the data folder " + data.string() + " is missing and cannot be created in "
                                 + parent.string());
}

void checkCertificate(const ListenOptions& listen)
{
    if (!listen.tlsCertificate && !listen.tlsKey)
        return;
    if (!listen.tlsCertificate || !listen.tlsKey)
        throw std::runtime_error("TLS needs both --tls-cert and --tls-key");
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
    boost::system::error_code error;
    tls.use_certificate_chain_file(listen.tlsCertificate->string(), error);
    if (error)
        throw std::runtime_error("cannot read the certificate " + listen.tlsCertificate->string() + ": " + error.message());
    // OpenSSL refuses a key that does not belong to the certificate.
    tls.use_private_key_file(listen.tlsKey->string(), boost::asio::ssl::context::pem, error);
    if (error)
        throw std::runtime_error("cannot use the key " + listen.tlsKey->string() + ": " + error.message());
}

} // namespace

void checkServeSetup(const fs::path& data, bool externalStore, const ListenOptions& listen, const fs::path& worker)
{
    boost::system::error_code error;
    boost::asio::ip::make_address(listen.host, error);
    if (error)
        throw std::runtime_error("--listen wants an IP address or localhost, not " + listen.host);
    checkDataFolder(data, externalStore);
    checkCertificate(listen);
    std::error_code fileError;
    if (!fs::is_regular_file(worker, fileError) || !accessible(worker, X_OK))
        throw std::runtime_error("the worker " + worker.string() + " is missing or not executable (--worker)");
}

} // namespace orvane::server
