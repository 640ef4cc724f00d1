/*
 * Hashes a byte view in one OpenSSL call and renders the digest as hex; a failed hash gives an
 * empty result in both forms.
 */
#include "interconnect/Sha256.h"

#include <openssl/evp.h>

namespace orvane {

QByteArray sha256(QByteArrayView bytes)
{
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), static_cast<std::size_t>(bytes.size()), reinterpret_cast<unsigned char*>(digest.data()),
                   &length, EVP_sha256(), nullptr)
            != 1
        || length != 32)
        return {};
    return digest;
}

QString sha256Hex(QByteArrayView bytes)
{
    return QString::fromLatin1(sha256(bytes).toHex());
}

} // namespace orvane
