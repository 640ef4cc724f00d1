// The LAN TLS identity: our DER encoding, a certificate that standard readers and TLS peers
// accept, pinning by fingerprint, and failures of the key source at every step.

#include "interconnect/LanTlsIdentity.h"

#include "interconnect/RsaKeySource.h"
#include "support/WaitFor.h"

#include <QCryptographicHash>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimeZone>
#include <QWebSocket>
#include <QWebSocketServer>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace orvane {
namespace {

// Checks the LAN TLS identity from the bytes up: first the DER helpers against known encodings,
// then whole certificates read back through Qt and OpenSSL, then the key source and blob parser on
// failing input, and last a real TLS handshake. The certificate builder takes its signer and clock
// as arguments, so one test can fix the time and capture the bytes to be signed. A key source
// wrapper that fails at a chosen step counts providers and keys, so leftovers show as counts other
// than zero. The listener fixture makes its identity before it listens, and its dialler decides by
// fingerprint alone whether to go on past the TLS errors.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

TEST(LanDer, LengthsTakeOneByteUpTo127AndThenTheirByteCount)
{
    struct Case {
        int contentBytes;
        QByteArray header;
    };
    // Up to 127 the length is the byte itself. From 128 on, the first byte is 0x80 plus the number
    // of length bytes that follow: 128 gives 81 80, 256 gives 82 01 00 and 65536 gives 83 01 00
    // 00. The cases sit on both sides of each change of width.
    const Case cases[] = {
        {0, hex("0400")},         {1, hex("0401")},           {127, hex("047f")},
        {128, hex("048180")},     {255, hex("0481ff")},       {256, hex("04820100")},
        {65535, hex("0482ffff")}, {65536, hex("0483010000")},
    };
    for (const Case& c : cases) {
        const QByteArray content(c.contentBytes, 'x');
        const QByteArray tlv = derTlv(0x04, content);
        EXPECT_EQ(tlv.left(c.header.size()).toHex(), c.header.toHex()) << c.contentBytes;
        EXPECT_EQ(tlv.mid(c.header.size()), content) << c.contentBytes;
    }
}

TEST(LanDer, IntegersDropLeadingZerosAndKeepTheirSignPositive)
{
    struct Case {
        QByteArray value;
        QByteArray der;
    };
    // DER integers are signed and as short as possible. A value whose top bit is set needs one
    // zero byte in front or it would read as negative, so 80 becomes 00 80, and 00 80 keeps its
    // zero. Empty and all-zero values still encode one zero byte.
    const Case cases[] = {
        {hex("000001"), hex("020101")}, {hex("80"), hex("02020080")}, {QByteArray(), hex("020100")},
        {hex("00"), hex("020100")},     {hex("0000"), hex("020100")}, {hex("7f"), hex("02017f")},
        {hex("0080"), hex("02020080")}, {hex("010203"), hex("0203010203")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(derInteger(c.value).toHex(), c.der.toHex()) << c.value.toHex().toStdString();

    // Serials are 16 random bytes.
    QByteArray high(16, '\x11');
    // The top bit is set, so a zero byte goes in front: 17 content bytes, length 0x11.
    high[0] = '\x9f';
    const QByteArray highSerial = derInteger(high);
    EXPECT_EQ(highSerial.toHex().left(6), "021100");
    EXPECT_EQ(highSerial.size(), 2 + 17);
    QByteArray low(16, '\x11');
    // Both zeros are dropped, and 0x2b has its top bit clear, so no padding comes back: 14 content
    // bytes, length 0x0e.
    low[0] = low[1] = '\0';
    low[2] = '\x2b';
    const QByteArray lowSerial = derInteger(low);
    EXPECT_EQ(lowSerial.toHex().left(6), "020e2b");
    EXPECT_EQ(lowSerial.size(), 2 + 14);
}

// The key source of the platform, failing at one chosen step or handing out a blob of the wrong
// length, and counting what it released.
class FailingKeySource final : public RsaKeySource {
public:
    enum class Step { None, Open, Generate, Finalize, Export, Sign, ShortBlob };
    explicit FailingKeySource(Step failing) : failing_(failing) {}

    // The short circuit keeps the real source untouched when this step is to fail, and counts only
    // a provider that really opened. The increment sits in the condition and is true there, so it
    // does not change the result.
    bool openProvider() override { return step(Step::Open) && real_.openProvider() && ++opened > 0; }
    bool generateKeyPair(int bits) override
    {
        return step(Step::Generate) && real_.generateKeyPair(bits) && ++keys > 0;
    }
    bool finalizeKeyPair() override { return step(Step::Finalize) && real_.finalizeKeyPair(); }
    bool exportFullPrivateBlob(SecretBytes& blob) override
    {
        if (!step(Step::Export) || !real_.exportFullPrivateBlob(blob))
            return false;
        // The export itself succeeds and still returns true, with the last byte cut off. Only a
        // check of the blob's length by the caller can notice this.
        if (failing_ == Step::ShortBlob) {
            SecretBytes shorter(blob.size() - 1);
            std::copy_n(blob.data(), shorter.size(), shorter.data());
            blob = std::move(shorter);
        }
        return true;
    }
    bool signSha256(const QByteArray& message, QByteArray& signature) override
    {
        return step(Step::Sign) && real_.signSha256(message, signature);
    }
    void destroyKey() override
    {
        // Counted down without a check, so a release of a key that was never made leaves -1 and
        // fails the test just as a leaked key would.
        --keys;
        real_.destroyKey();
    }
    void closeProvider() override
    {
        --opened;
        real_.closeProvider();
    }

    int opened = 0;
    int keys = 0;

private:
    // True when the step may go on. None and ShortBlob are not passed in by any of the methods
    // above, so with them each step reaches the real source.
    bool step(Step step) const { return failing_ != step; }
    Step failing_;
    OpenSslRsaKeySource real_;
};

QDateTime utc(int year, int month, int day, int hour, int minute)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), QTimeZone::utc());
}

struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

TEST(LanTlsIdentity, AFreshKeyAndASelfSignedCertificateThatStandardReadersAccept)
{
    const LanTlsIdentity identity = LanTlsIdentity::generate();
    ASSERT_TRUE(identity.error.isEmpty()) << identity.error.toStdString();
    ASSERT_FALSE(identity.certificate.isNull());
    ASSERT_FALSE(identity.privateKey.isNull());

    const QSslCertificate& certificate = identity.certificate;
    EXPECT_EQ(certificate.version(), "3");
    EXPECT_EQ(certificate.subjectInfo(QSslCertificate::CommonName), QStringList{QStringLiteral("Orvane LAN")});
    EXPECT_EQ(certificate.issuerInfo(QSslCertificate::CommonName), QStringList{QStringLiteral("Orvane LAN")});
    EXPECT_TRUE(certificate.isSelfSigned());
    // The start lies 300 seconds before the moment of creation and the end one calendar year after
    // it, which is 365 days, or 366 when a 29 February falls in between.
    const qint64 lifetime = certificate.effectiveDate().secsTo(certificate.expiryDate());
    EXPECT_GE(lifetime, 365 * 86400 + 300);
    EXPECT_LE(lifetime, 366 * 86400 + 300);

    const QByteArray der = certificate.toDer();
    // d2i_X509 moves the pointer it is given past what it read, so it gets a cursor of its own and
    // not the array's pointer.
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    const std::unique_ptr<X509, X509Deleter> parsed(d2i_X509(nullptr, &cursor, der.size()));
    ASSERT_TRUE(parsed);
    const std::unique_ptr<EVP_PKEY, KeyDeleter> key(X509_get_pubkey(parsed.get()));
    // Verifying with the certificate's own public key proves the signature, which matching subject
    // and issuer names alone would not.
    EXPECT_EQ(X509_verify(parsed.get(), key.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    EXPECT_EQ(X509_get_signature_nid(parsed.get()), NID_sha256WithRSAEncryption);
    // Basic constraints critical and not a CA; server and client authentication.
    EXPECT_EQ(X509_get_extension_flags(parsed.get()) & (EXFLAG_CA | EXFLAG_CRITICAL), 0u);
    // The search starts before the first extension and gives a negative index when there is none,
    // so the assertion must come before the index is used.
    const int basic = X509_get_ext_by_NID(parsed.get(), NID_basic_constraints, -1);
    ASSERT_GE(basic, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(parsed.get(), basic)), 1);
    // Compared for equality, so a further usage would fail as well. OpenSSL reports all bits set
    // when the extension is absent, which fails too.
    EXPECT_EQ(X509_get_extended_key_usage(parsed.get()), std::uint32_t{XKU_SSL_SERVER | XKU_SSL_CLIENT});
    const int usage = X509_get_ext_by_NID(parsed.get(), NID_ext_key_usage, -1);
    ASSERT_GE(usage, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(parsed.get(), usage)), 0);

    // The PKCS #1 key is the certificate's key.
    EXPECT_EQ(identity.privateKey.algorithm(), QSsl::Rsa);
    EXPECT_EQ(identity.privateKey.type(), QSsl::PrivateKey);
    EXPECT_EQ(identity.privateKey.length(), 2048);
    const QByteArray pkcs1 = identity.privateKey.toDer();
    const auto* keyCursor = reinterpret_cast<const unsigned char*>(pkcs1.constData());
    const std::unique_ptr<EVP_PKEY, KeyDeleter> privateKey(d2i_AutoPrivateKey(nullptr, &keyCursor, pkcs1.size()));
    ASSERT_TRUE(privateKey);
    // Only 1 means equal here; OpenSSL uses 0 and negative values for the other outcomes.
    EXPECT_EQ(EVP_PKEY_eq(privateKey.get(), key.get()), 1);

    EXPECT_EQ(identity.fingerprint(),
              QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(identity.fingerprint().size(), 64);
    // Pins are compared as plain strings, so the case of the hex digits is part of the contract.
    EXPECT_EQ(identity.fingerprint(), identity.fingerprint().toLower());

    // A second call must share neither serial nor certificate with the first.
    const LanTlsIdentity second = LanTlsIdentity::generate();
    ASSERT_TRUE(second.error.isEmpty());
    EXPECT_NE(second.certificate.serialNumber(), identity.certificate.serialNumber());
    EXPECT_NE(second.fingerprint(), identity.fingerprint());
}

TEST(LanTlsIdentity, ValidityIsFiveMinutesBackAndOneCalendarYearOnInTwoDigitYears)
{
    struct Case {
        QDateTime now;
        QByteArray notBefore;
        QByteArray notAfter;
    };
    // Each case crosses a calendar edge: the end rolls into the next year, 29 February 2028 ends
    // on 28 February 2029 because that day does not exist a year on, and two minutes past midnight
    // on New Year starts in the year before.
    const Case cases[] = {
        {utc(2025, 12, 31, 23, 58), "251231235300Z", "261231235800Z"},
        {utc(2028, 2, 29, 12, 0), "280229115500Z", "290228120000Z"},
        {utc(2030, 1, 1, 0, 2), "291231235700Z", "310101000200Z"},
    };
    const QByteArray publicKey = derTlv(0x30, derInteger(hex("c5a3")) + derInteger(hex("010001")));
    const QByteArray signature(256, '\x5a');
    for (const Case& c : cases) {
        QByteArray tbs;
        // The signer keeps the exact bytes it was asked to sign, so the parts can be looked up in
        // them and the finished certificate rebuilt around them.
        const QByteArray certificate = buildCertificate(
            publicKey,
            [&](const QByteArray& toSign) {
                tbs = toSign;
                return signature;
            },
            [&] { return c.now; });
        // Tag 0x17 is UTCTime, which carries two-digit years.
        const QByteArray validity = derTlv(0x30, derTlv(0x17, c.notBefore) + derTlv(0x17, c.notAfter));
        EXPECT_TRUE(tbs.contains(validity)) << c.notBefore.toStdString();
        // The content of a BIT STRING starts with the number of unused bits, zero for whole bytes.
        EXPECT_TRUE(tbs.contains(derTlv(0x03, QByteArray(1, '\0') + publicKey)));
        EXPECT_EQ(certificate, derTlv(0x30, tbs + hex("300d06092a864886f70d01010b0500")
                                                + derTlv(0x03, QByteArray(1, '\0') + signature)));
    }
    // An empty signature is how a signer reports failure, and no certificate may come out of it.
    EXPECT_TRUE(buildCertificate(hex("3000"), [](const QByteArray&) { return QByteArray(); }).isEmpty());
}

TEST(LanTlsIdentity, EveryFailingStepReleasesWhatWasMadeAndGivesItsText)
{
    using Step = FailingKeySource::Step;
    struct Case {
        Step step;
        const char* error;
    };
    // A short blob has a text of its own because no call of the source fails there. None goes
    // through the same checks and shows that a success also releases the key and the provider.
    const Case cases[] = {
        {Step::Open, "Native RSA operation failed"},     {Step::Generate, "Native RSA operation failed"},
        {Step::Finalize, "Native RSA operation failed"}, {Step::Export, "Native RSA operation failed"},
        {Step::Sign, "Native RSA operation failed"},     {Step::ShortBlob, "Unexpected RSA export length"},
        {Step::None, ""},
    };
    for (const Case& c : cases) {
        FailingKeySource source(c.step);
        const LanTlsIdentity identity = LanTlsIdentity::generate(source, &QDateTime::currentDateTimeUtc);
        EXPECT_EQ(identity.error, QString::fromLatin1(c.error)) << static_cast<int>(c.step);
        // Both parts are null exactly when a step fails, so a caller is not handed a certificate
        // without its key.
        EXPECT_EQ(identity.certificate.isNull(), c.step != Step::None) << static_cast<int>(c.step);
        EXPECT_EQ(identity.privateKey.isNull(), c.step != Step::None) << static_cast<int>(c.step);
        EXPECT_EQ(source.opened, 0) << static_cast<int>(c.step);
        EXPECT_EQ(source.keys, 0) << static_cast<int>(c.step);
    }
}

TEST(LanTlsIdentity, TheBlobParserChecksTheSizeItsHeaderImplies)
{
    // e 3 bytes, modulus 4, primes 2 and 2: 24 + 3 + 8 + 6 + 4 = 45 bytes.
    QByteArray blob = hex("52534133" "20000000" "03000000" "04000000" "02000000" "02000000");
    // The 45 bytes less the 24 of the header.
    blob += QByteArray(21, '\x01');
    const auto bytes = [](const QByteArray& b) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(b.constData()),
                                              static_cast<std::size_t>(b.size()));
    };
    const std::optional<RsaKeyBlob> parts = RsaKeyBlob::parse(bytes(blob));
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->publicExponent.size(), 3u);
    EXPECT_EQ(parts->modulus.size(), 4u);
    EXPECT_EQ(parts->privateExponent.size(), 4u);
    EXPECT_EQ(parts->coefficient.size(), 2u);
    // The private exponent comes last and must end exactly where the blob does. Comparing
    // addresses also shows that the parts point into the caller's bytes, which must therefore
    // outlive them.
    EXPECT_EQ(parts->privateExponent.data() + 4, bytes(blob).data() + blob.size());
    // One byte too many, one too few, and a header cut one byte short are all refused.
    EXPECT_FALSE(RsaKeyBlob::parse(bytes(blob + 'x')));
    EXPECT_FALSE(RsaKeyBlob::parse(bytes(blob.chopped(1))));
    EXPECT_FALSE(RsaKeyBlob::parse(bytes(blob.left(23))));
    // Lengths whose sum would pass 32 bits are compared as they are.
    EXPECT_FALSE(RsaKeyBlob::parse(bytes(hex("52534133" "00080000" "ffffffff" "ffffffff" "ffffffff" "ffffffff"))));
}

// A LAN listener with the identity on 127.0.0.1 and a dialler that sees its certificate.
class LanListener : public ::testing::Test {
protected:
    void SetUp() override
    {
        identity_ = LanTlsIdentity::generate();
        ASSERT_TRUE(identity_.error.isEmpty());
        server_.setSslConfiguration(identity_.listenerConfiguration());
        // Port 0 lets the system pick a free port, so the URL can be built only after this call.
        ASSERT_TRUE(server_.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
            // Takes every waiting connection, as more than one may be queued, and hands each
            // socket to the server so that it lives as long as the fixture needs it.
            while (QWebSocket* socket = server_.nextPendingConnection()) {
                socket->setParent(&server_);
                ++accepted_;
            }
        });
    }

    QUrl url() const { return QUrl(QStringLiteral("wss://127.0.0.1:%1/lan/v1/sync/").arg(server_.serverPort())); }

    // Dials with peer verification and pins `pin` (empty: no pinning); true once connected.
    bool dial(const QString& pin, std::set<QSslError::SslError>* seen = nullptr)
    {
        QWebSocket socket;
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
        socket.setSslConfiguration(configuration);
        bool connected = false;
        bool ended = false;
        QObject::connect(&socket, &QWebSocket::sslErrors, [&](const QList<QSslError>& errors) {
            for (const QSslError& error : errors)
                if (seen)
                    seen->insert(error.error());
            const QSslCertificate presented = errors.isEmpty() ? QSslCertificate() : errors.first().certificate();
            // The errors must be ignored from within this handler, while the handshake waits for
            // the verdict. An empty pin or another certificate aborts it.
            if (!pin.isEmpty() && certificateSha256(presented) == pin)
                socket.ignoreSslErrors();
            else
                socket.abort();
        });
        QObject::connect(&socket, &QWebSocket::connected, [&] { connected = true; });
        QObject::connect(&socket, &QWebSocket::disconnected, [&] { ended = true; });
        socket.open(url());
        // Ends on either outcome; a timeout leaves the result false as well.
        test::waitFor([&] { return connected || ended; });
        return connected;
    }

    LanTlsIdentity identity_;
    QWebSocketServer server_{QStringLiteral("Orvane LAN"), QWebSocketServer::SecureMode};
    int accepted_ = 0;
};

TEST_F(LanListener, AVerifyingPeerSeesOnlyTheSelfSignedNameAndPinningDecides)
{
    std::set<QSslError::SslError> seen;
    EXPECT_FALSE(dial({}, &seen));
    // The exact set matters: any further error would mean the certificate has another flaw besides
    // being self-signed and not naming the address 127.0.0.1.
    EXPECT_EQ(seen, (std::set<QSslError::SslError>{QSslError::HostNameMismatch, QSslError::SelfSignedCertificate}));

    // A pin of the right length but the wrong value must fail like no pin at all, without the
    // server seeing a finished connection.
    EXPECT_FALSE(dial(QString(64, QLatin1Char('0'))));
    EXPECT_EQ(accepted_, 0);

    EXPECT_TRUE(dial(identity_.fingerprint()));
    // The dialler may be connected before the server's signal has been handled, so the count is
    // waited for.
    EXPECT_TRUE(test::waitFor([&] { return accepted_ == 1; }));
}

} // namespace
} // namespace orvane
