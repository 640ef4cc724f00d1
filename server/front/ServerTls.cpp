#include "front/ServerTls.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace orvane::server {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;

namespace {

// ECDHE key exchange with AES-GCM or ChaCha20-Poly1305; TLS 1.3 keeps its own (all AEAD) suites.
constexpr const char* kTls12Suites = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!PSK:!SHA1";

bool isEncryptedPem(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos
        || text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

std::string timeText(const ASN1_TIME* time)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || ASN1_TIME_print(out.get(), time) != 1)
        return "?";
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

void configureServerTls(ssl::context& context, const fs::path& certificateChain, const fs::path& key)
{
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3
                        | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX* native = context.native_handle();
    if (SSL_CTX_set_cipher_list(native, kTls12Suites) != 1)
        throw std::runtime_error("the TLS library offers none of the forward-secret AEAD suites");
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Without this, the library would ask for a passphrase on the terminal.
    context.set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });
    boost::system::error_code error;
    context.use_certificate_chain_file(certificateChain.string(), error);
    if (error)
        throw std::runtime_error("cannot read the certificate " + certificateChain.string() + ": " + error.message());
    if (isEncryptedPem(key))
        throw std::runtime_error("the key " + key.string()
                                 + " is protected by a passphrase, which orvane-server does not ask for: keep it "
                                   "unencrypted, readable by the server's user alone (openssl pkey -in KEY -out PLAIN)");
    context.use_private_key_file(key.string(), ssl::context::pem, error);
    if (error)
        throw std::runtime_error("cannot use the key " + key.string() + ": " + error.message()
                                 + " (it must be the key of the certificate, in PEM)");
}

std::string certificateDateProblem(const fs::path& certificateChain)
{
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(certificateChain.c_str(), "rb"), std::fclose);
    if (!file)
        return {};
    std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr),
                                                           X509_free);
    if (!certificate)
        return {};
    if (X509_cmp_current_time(X509_get0_notAfter(certificate.get())) <= 0)
        return "the certificate " + certificateChain.string() + " expired on "
            + timeText(X509_get0_notAfter(certificate.get()));
    if (X509_cmp_current_time(X509_get0_notBefore(certificate.get())) >= 0)
        return "the certificate " + certificateChain.string() + " is not valid before "
            + timeText(X509_get0_notBefore(certificate.get()));
    return {};
}

} // namespace orvane::server
