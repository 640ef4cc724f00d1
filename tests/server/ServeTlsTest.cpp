// The real program's TLS: certificates outside their dates and keys behind a passphrase refused
// at start, and only forward-secret AEAD suites on TLS 1.2, in the server's order.

#include "support/TestPostgres.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <optional>

namespace orvane::server::test {
namespace {

namespace fs = std::filesystem;

// Where one certificate and its private key were written, each a PEM file of its own.
struct Credentials {
    fs::path certificate;
    fs::path key;
};

// A self-signed RSA certificate valid from `fromDays` to `untilDays` (from now), and its key,
// behind `passphrase` when one is given.
Credentials makeCredentials(const fs::path& folder, const std::string& name, long fromDays, long untilDays,
                            const std::string& passphrase = {})
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    // The version field counts from zero, so 2 means X.509 version 3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // The offsets are seconds from now and may be negative: -30 days is -2592000 seconds, so a
    // certificate can be made already expired.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), untilDays * 86400);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, and the key signs its own certificate. The signature
    // covers all the fields, so every one must be set before X509_sign.
    X509_set_issuer_name(certificate.get(), subject);
    X509_sign(certificate.get(), key.get(), EVP_sha256());
    Credentials made{folder / (name + ".pem"), folder / (name + ".key")};
    std::unique_ptr<FILE, decltype(&std::fclose)> out(std::fopen(made.certificate.c_str(), "wb"), std::fclose);
    PEM_write_X509(out.get(), certificate.get());
    // The reset closes the certificate file, which flushes it. The key file is closed in the same
    // way when `out` goes at the return, so the caller finds both complete.
    out.reset(std::fopen(made.key.c_str(), "wb"));
    // A null cipher writes the key in plain and leaves the passphrase unused; with AES-256-CBC the
    // key can be read only with the passphrase.
    PEM_write_PrivateKey(out.get(), key.get(), passphrase.empty() ? nullptr : EVP_aes_256_cbc(),
                         reinterpret_cast<const unsigned char*>(passphrase.data()), static_cast<int>(passphrase.size()),
                         nullptr, nullptr);
    return made;
}

std::vector<std::string> tlsArguments(const Credentials& credentials)
{
    return {"--tls-cert", credentials.certificate.string(), "--tls-key", credentials.key.string()};
}

// The suite a client of one TLS version that offers `suites` (in its order of preference) agrees
// on with the server; nothing when the handshake fails.
std::optional<std::string> handshake(const std::string& baseAddress, int version, const char* suites)
{
    // BIO_new_connect wants host and port, so the scheme and its "://" are cut off.
    const std::string hostPort = baseAddress.substr(baseAddress.find("://") + 3);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // The same minimum and maximum pin the client to one version; otherwise it could agree on
    // another and hide a refusal.
    SSL_CTX_set_min_proto_version(context.get(), version);
    SSL_CTX_set_max_proto_version(context.get(), version);
    // Null keeps the library's default suites. The list governs TLS 1.2 and below; TLS 1.3 suites
    // are set by another call.
    if (suites && SSL_CTX_set_cipher_list(context.get(), suites) != 1)
        return std::nullopt;
    BIO* connection = BIO_new_connect(hostPort.c_str());
    if (!connection || BIO_do_connect(connection) != 1) {
        // Until the session takes it over, the connection is a bare pointer, so this path must
        // free it; BIO_free_all accepts null.
        BIO_free_all(connection);
        return std::nullopt;
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> session(SSL_new(context.get()), SSL_free);
    // One BIO serves for reading and writing, and the session now owns it: freeing it here as well
    // would free it twice.
    SSL_set_bio(session.get(), connection, connection);
    // The client keeps its default of not verifying the server, so a self-signed or expired
    // certificate does not fail the handshake here.
    if (SSL_connect(session.get()) != 1)
        return std::nullopt;
    return std::string(SSL_get_cipher_name(session.get()));
}

constexpr const char* kOnceOnly = "TLS does not depend on the store: this runs in the embedded store's variant";

TEST(ServeTls, CertificatesOutsideTheirDatesAndKeysBehindAPassphraseAreRefusedAtStart)
{
    if (postgresRun())
        GTEST_SKIP() << kOnceOnly;
    TempFolder folder;
    struct Case {
        const char* name;
        long fromDays;
        long untilDays;
        std::string passphrase;
        // Words the program's refusal must contain, so that a start that fails for another reason
        // does not pass.
        const char* said;
    };
    const Case cases[] = {
        {"expired", -30, -1, "", "expired"},
        {"not valid yet", 1, 30, "", "not valid before"},
        {"key behind a passphrase", -1, 30, "key secret", "passphrase"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Credentials credentials = makeCredentials(folder.path(), c.name, c.fromDays, c.untilDays, c.passphrase);
        // Stays empty when the server starts after all, and the search below then fails, as it
        // should.
        std::string refusal;
        try {
            ServerProcess server(folder.path() / "data", tlsArguments(credentials));
        } catch (const std::runtime_error& error) {
            refusal = error.what();
        }
        EXPECT_NE(refusal.find(c.said), std::string::npos) << refusal;
    }
    // For tests, an expired one may be served, with a warning in the log.
    const Credentials expired = makeCredentials(folder.path(), "expired again", -30, -1);
    std::vector<std::string> arguments = tlsArguments(expired);
    arguments.push_back("--allow-expired");
    ServerProcess server(folder.path() / "data", arguments);
    // The server has to complete a handshake with the expired certificate, not merely start.
    EXPECT_TRUE(handshake(server.baseAddress(), TLS1_2_VERSION, nullptr));
    EXPECT_NE(server.errorOutput().find("warning: the certificate"), std::string::npos) << server.errorOutput();
}

TEST(ServeTls, Tls12OffersOnlyForwardSecretAeadSuitesInTheServersOrder)
{
    if (postgresRun())
        GTEST_SKIP() << kOnceOnly;
    TempFolder folder;
    ServerProcess server(folder.path() / "data", tlsArguments(makeCredentials(folder.path(), "server", -1, 30)));
    struct Case {
        const char* offered;
        bool agreed;
    };
    // Each suite is offered alone, so the handshake succeeds only if the server takes that one.
    // The DHE suite is forward secret and AEAD and still refused: of these, only the ECDHE ones
    // with AEAD are agreed on.
    const Case cases[] = {
        {"AES128-GCM-SHA256", false},        // no forward secrecy
        {"AES256-SHA", false},               // no forward secrecy, CBC
        {"ECDHE-RSA-AES128-SHA", false},     // CBC
        {"ECDHE-RSA-AES256-SHA384", false},  // CBC
        {"DHE-RSA-AES128-GCM-SHA256", false},
        {"ECDHE-RSA-AES128-GCM-SHA256", true},
        {"ECDHE-RSA-AES256-GCM-SHA384", true},
        {"ECDHE-RSA-CHACHA20-POLY1305", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(handshake(server.baseAddress(), TLS1_2_VERSION, c.offered).has_value(), c.agreed) << c.offered;
    // The client's first choice does not decide: the server's order does.
    EXPECT_EQ(handshake(server.baseAddress(), TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256"),
              "ECDHE-RSA-AES128-GCM-SHA256");
    // With no list given, the client offers its defaults and the version is what is tried.
    EXPECT_TRUE(handshake(server.baseAddress(), TLS1_3_VERSION, nullptr));
    EXPECT_FALSE(handshake(server.baseAddress(), TLS1_1_VERSION, nullptr));
}

} // namespace
} // namespace orvane::server::test
