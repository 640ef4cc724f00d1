/*
 * Builds a TLS identity by writing DER by hand: the key's numbers become a PKCS #1 private key
 * and, with the public half, a self-signed X.509 certificate, which Qt then decodes. generate()
 * drives it: open the key source, make and finalize a key, export it as one blob, parse that into
 * spans and encode from them. The spans point into the blob, so the blob must outlive the
 * encoding. The source signs the certificate body last, so its key session stays open until
 * generate() returns.
 */
#include "interconnect/LanTlsIdentity.h"

#include "interconnect/RsaKeySource.h"
#include "interconnect/Sha256.h"

#include <QUuid>

#include <array>
#include <initializer_list>
#include <span>

namespace orvane {

namespace {

constexpr int kKeyBits = 2048;
// Starts the validity a little in the past, so a peer whose clock runs up to 300 seconds behind
// does not find the certificate not yet valid.
constexpr qint64 kBackdateSeconds = 300;

// Already a complete DER element with its own header, so it is spliced into the certificate
// without another derTlv around it.
const QByteArray& rsaEncryptionIdentifier()
{
    static const QByteArray bytes = QByteArray::fromHex("300d06092a864886f70d0101010500");
    return bytes;
}

const QByteArray& sha256WithRsaIdentifier()
{
    static const QByteArray bytes = QByteArray::fromHex("300d06092a864886f70d01010b0500");
    return bytes;
}

QByteArray oid(const char* hexContent)
{
    return derTlv(0x06, QByteArray::fromHex(hexContent));
}

// Counts the bytes of a DER length field. Below 128 the length is its own single byte; from there
// on a count byte comes first, so 127 takes 1 byte, 128 takes 2 and 300 takes 3.
std::size_t lengthBytes(std::size_t length)
{
    std::size_t bytes = 0;
    for (std::size_t rest = length; rest > 0; rest >>= 8)
        ++bytes;
    return length < 0x80 ? 1 : 1 + bytes;
}

// Must agree with putHeader byte for byte, because buffers are allocated from this size and then
// filled without bounds checks. A content of 300 bytes gives 1 + 3 + 300 = 304.
std::size_t tlvSize(std::size_t content)
{
    return 1 + lengthBytes(content) + content;
}

// Writes the tag and length and returns the position where the content starts. A length of 300
// comes out as 0x82 0x01 0x2C: two length bytes follow, high byte first. The caller provides the
// room.
unsigned char* putHeader(unsigned char* out, quint8 tag, std::size_t length)
{
    *out++ = tag;
    const std::size_t bytes = lengthBytes(length);
    if (bytes == 1) {
        *out++ = static_cast<unsigned char>(length);
        return out;
    }
    *out++ = static_cast<unsigned char>(0x80 | (bytes - 1));
    for (std::size_t i = bytes - 1; i > 0; --i)
        *out++ = static_cast<unsigned char>(length >> (8 * (i - 1)));
    return out;
}

// The content of an INTEGER: the significant digits, behind a zero byte when the top bit is set.
struct IntegerContent {
    std::span<const unsigned char> digits; // empty for zero
    bool zeroInFront = false;

    // Keeps spans into the caller's bytes, so those must outlive this object. The bytes 00 00 80
    // become the digit 80 with a zero in front, written as 02 02 00 80; without that zero DER
    // would read a negative number. An empty input and a lone zero byte both end as empty digits.
    explicit IntegerContent(std::span<const unsigned char> bigEndian)
    {
        std::size_t first = 0;
        // Stops before the last byte, so an all-zero input still leaves one byte for the zero test
        // below.
        while (first + 1 < bigEndian.size() && bigEndian[first] == 0)
            ++first;
        digits = bigEndian.subspan(first);
        if (digits.size() == 1 && digits[0] == 0)
            digits = {};
        zeroInFront = !digits.empty() && (digits[0] & 0x80) != 0;
    }
    std::size_t size() const { return digits.empty() ? 1 : digits.size() + (zeroInFront ? 1 : 0); }
    // Writes exactly tlvSize(size()) bytes and returns the end, so that integers can be written
    // one after another. Zero is written as 02 01 00.
    unsigned char* put(unsigned char* out) const
    {
        out = putHeader(out, 0x02, size());
        if (digits.empty() || zeroInFront)
            *out++ = 0;
        for (const unsigned char digit : digits)
            *out++ = digit;
        return out;
    }
};

std::span<const unsigned char> bytesOf(const QByteArray& bytes)
{
    return {reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

// Makes a plain copy that is not wiped, which is why the private key is encoded without it and
// just the public numbers pass through here.
QByteArray toByteArray(std::span<const unsigned char> bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// PKCS #1 RSAPrivateKey, written straight into a buffer that is wiped when it goes.
SecretBytes encodeRsaPrivateKey(const RsaKeyBlob& key)
{
    // The order is fixed by the RSAPrivateKey structure. The leading zero is its version number,
    // which stands for a key of two primes.
    const std::array<IntegerContent, 9> integers{
        IntegerContent({}),           IntegerContent(key.modulus),   IntegerContent(key.publicExponent),
        IntegerContent(key.privateExponent), IntegerContent(key.prime1), IntegerContent(key.prime2),
        IntegerContent(key.exponent1), IntegerContent(key.exponent2), IntegerContent(key.coefficient)};
    // The sizes are summed first so the buffer is allocated once at its final size; growing it
    // would leave copies of key bytes behind.
    std::size_t content = 0;
    for (const IntegerContent& integer : integers)
        content += tlvSize(integer.size());
    SecretBytes der(tlvSize(content));
    unsigned char* out = putHeader(der.data(), 0x30, content);
    for (const IntegerContent& integer : integers)
        out = integer.put(out);
    return der;
}

QByteArray encodeRsaPublicKey(const RsaKeyBlob& key)
{
    return derTlv(0x30, derInteger(toByteArray(key.modulus)) + derInteger(toByteArray(key.publicExponent)));
}

QByteArray concatenated(std::initializer_list<QByteArray> parts)
{
    QByteArray out;
    for (const QByteArray& part : parts)
        out += part;
    return out;
}

// UTCTime has a two-digit year and ends in a literal Z, so 5 March 2026, 09:07:03 UTC becomes
// 260305090703Z. The conversion to UTC comes first because the Z claims it.
QByteArray utcTime(const QDateTime& time)
{
    return derTlv(0x17, time.toUTC().toString(QStringLiteral("yyMMddHHmmss'Z'")).toLatin1());
}

// Starts from a new identity, so the certificate and the key are both null whenever an error is
// set.
LanTlsIdentity failure(const char* text)
{
    LanTlsIdentity identity;
    identity.error = QString::fromLatin1(text);
    return identity;
}

// Releases the key and the provider on every path, each only when its step succeeded.
class KeySession {
public:
    explicit KeySession(RsaKeySource& source) : source_(source) {}
    KeySession(const KeySession&) = delete;
    KeySession& operator=(const KeySession&) = delete;
    // The key goes before the provider it was made with. The source is held by reference and must
    // outlive the session.
    ~KeySession()
    {
        if (keyMade_)
            source_.destroyKey();
        if (opened_)
            source_.closeProvider();
    }
    bool open() { return opened_ = source_.openProvider(); }
    bool generate(int bits) { return keyMade_ = source_.generateKeyPair(bits); }

private:
    RsaKeySource& source_;
    bool opened_ = false;
    bool keyMade_ = false;
};

} // namespace

// Leaves the buffer uninitialized because the header and the content together overwrite every byte
// of it.
QByteArray derTlv(quint8 tag, const QByteArray& content)
{
    const auto size = static_cast<std::size_t>(content.size());
    QByteArray out(static_cast<qsizetype>(tlvSize(size)), Qt::Uninitialized);
    unsigned char* end = putHeader(reinterpret_cast<unsigned char*>(out.data()), tag, size);
    std::copy(content.cbegin(), content.cend(), reinterpret_cast<char*>(end));
    return out;
}

QByteArray derInteger(const QByteArray& bigEndian)
{
    const IntegerContent integer(bytesOf(bigEndian));
    QByteArray out(static_cast<qsizetype>(tlvSize(integer.size())), Qt::Uninitialized);
    integer.put(reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

QByteArray buildCertificate(const QByteArray& rsaPublicKey, const CertificateSigner& signer, const UtcClock& clock)
{
    // Serves as both issuer and subject below; the two being equal is what makes the certificate
    // self-issued.
    static const QByteArray name = derTlv(
        0x30, derTlv(0x31, derTlv(0x30, oid("550403") + derTlv(0x0C, QByteArrayLiteral("Orvane LAN")))));
    static const QByteArray extensions = derTlv(
        0xA3, derTlv(0x30, derTlv(0x30, concatenated({oid("551d13"), derTlv(0x01, QByteArray(1, '\xff')),
                                                          derTlv(0x04, derTlv(0x30, {}))}))
                               + derTlv(0x30, oid("551d25")
                                                  + derTlv(0x04, derTlv(0x30, oid("2b06010505070301")
                                                                                  + oid("2b06010505070302"))))));
    // X.509 counts versions from zero, so the value 2 means version 3, which the extensions
    // require.
    static const QByteArray version = derTlv(0xA0, derInteger(QByteArray(1, '\x02')));

    // Read once, so that both ends of the validity are counted from the same moment.
    const QDateTime now = clock();
    const QByteArray validity = derTlv(0x30, utcTime(now.addSecs(-kBackdateSeconds)) + utcTime(now.addYears(1)));
    // A BIT STRING starts with the number of unused bits in its last byte. It is zero here and for
    // the signature, as both hold whole bytes.
    const QByteArray keyInfo =
        derTlv(0x30, rsaEncryptionIdentifier() + derTlv(0x03, QByteArray(1, '\0') + rsaPublicKey));
    // A new random UUID gives each certificate its own 16-byte serial; derInteger puts a zero in
    // front when the top bit is set, which keeps the number positive.
    const QByteArray serial = derInteger(QUuid::createUuid().toRfc4122());
    const QByteArray tbs = derTlv(0x30, concatenated({version, serial, sha256WithRsaIdentifier(), name, validity,
                                                      name, keyInfo, extensions}));
    // The signature covers these exact bytes, so the same tbs array goes into the final sequence
    // and must not be encoded again. The algorithm identifier outside it has to match the one
    // inside.
    const QByteArray signature = signer(tbs);
    if (signature.isEmpty())
        return {};
    return derTlv(0x30, concatenated({tbs, sha256WithRsaIdentifier(), derTlv(0x03, QByteArray(1, '\0') + signature)}));
}

LanTlsIdentity LanTlsIdentity::generate()
{
    OpenSslRsaKeySource source;
    return generate(source, &QDateTime::currentDateTimeUtc);
}

LanTlsIdentity LanTlsIdentity::generate(RsaKeySource& source, const UtcClock& clock)
{
    static constexpr const char* kNativeFailed = "Native RSA operation failed";
    KeySession session(source);
    // The short circuit keeps the order of the steps: a failed open means no key is asked for, and
    // the session then releases just what was made.
    if (!session.open() || !session.generate(kKeyBits) || !source.finalizeKeyPair())
        return failure(kNativeFailed);
    // Declared after the session, so the blob and the encoded key are wiped before the session
    // destroys the key.
    SecretBytes blob;
    if (!source.exportFullPrivateBlob(blob))
        return failure(kNativeFailed);
    const std::optional<RsaKeyBlob> key = RsaKeyBlob::parse(blob.bytes());
    if (!key)
        return failure("Unexpected RSA export length");

    const SecretBytes privateKeyDer = encodeRsaPrivateKey(*key);
    // A view of the wiped buffer: QSslKey decodes it into a key of its own and keeps no reference.
    LanTlsIdentity identity;
    identity.privateKey = QSslKey(QByteArray::fromRawData(reinterpret_cast<const char*>(privateKeyDer.data()),
                                                          static_cast<qsizetype>(privateKeyDer.size())),
                                  QSsl::Rsa, QSsl::Der, QSsl::PrivateKey);
    // Records a signing failure apart from the empty certificate it leads to, so that it is
    // reported as a native failure and not as one of decoding.
    bool signed_ = true;
    const QByteArray certificate = buildCertificate(
        encodeRsaPublicKey(*key),
        [&](const QByteArray& tbs) {
            QByteArray signature;
            signed_ = source.signSha256(tbs, signature) && !signature.isEmpty();
            return signed_ ? signature : QByteArray();
        },
        clock);
    if (!signed_)
        return failure(kNativeFailed);
    identity.certificate = QSslCertificate(certificate, QSsl::Der);
    if (identity.certificate.isNull() || identity.privateKey.isNull())
        return failure("Native TLS identity could not be decoded");
    return identity;
}

QString LanTlsIdentity::fingerprint() const
{
    return certificateSha256(certificate);
}

QSslConfiguration LanTlsIdentity::listenerConfiguration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(privateKey);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

// Without the null check the hash of empty input would come back, which looks like a real pin; an
// empty string cannot be mistaken for one.
QString certificateSha256(const QSslCertificate& certificate)
{
    return certificate.isNull() ? QString() : sha256Hex(certificate.toDer());
}

} // namespace orvane
