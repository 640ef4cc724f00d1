/*
 * Checks the helpers for passwords, tokens, ids and base64 through their public functions alone.
 * The tests share no state, so each can run by itself and in any order.
 */
#include "contract/Secrets.h"

#include <gtest/gtest.h>

#include <set>

namespace orvane::server {
namespace {

TEST(Secrets, APasswordHashVerifiesOnlyItsPassword)
{
    // The 10 is the cost as a power of two: 2^10 = 1024, the first number in the stored text.
    const std::string stored = hashPassword("correct horse", 10);
    EXPECT_EQ(stored.rfind("scrypt$1024$8$1$", 0), 0u) << stored;
    EXPECT_EQ(stored.find("correct horse"), std::string::npos);
    EXPECT_TRUE(verifyPassword("correct horse", stored));
    EXPECT_FALSE(verifyPassword("correct horsf", stored));
    EXPECT_FALSE(verifyPassword("", stored));
    // The same password hashes differently each time (its own salt).
    EXPECT_NE(hashPassword("correct horse", 10), stored);
}

TEST(Secrets, MalformedStoredHashesVerifyNothing)
{
    // Scrypt needs a cost that is a power of two, which 1000 is not; other entries lack their salt
    // and hash or name another scheme.
    for (const char* stored : {"", "plain", "scrypt$1024$8$1$$", "scrypt$1000$8$1$c2FsdA==$aGFzaA==",
                               "scrypt$4194304000$8$1$c2FsdA==$aGFzaA==", "md5$x$y$z$a$b"})
        EXPECT_FALSE(verifyPassword("x", stored)) << stored;
}

TEST(Secrets, TokensAreRandomAndStoredOnlyAsTheirHash)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string token = newToken();
        EXPECT_EQ(token.size(), 43u); // 256 bits, URL-safe base64 without padding
        EXPECT_EQ(token.find_first_of("+/="), std::string::npos);
        EXPECT_TRUE(seen.insert(token).second);
        EXPECT_EQ(tokenHash(token).size(), 64u);
        EXPECT_NE(tokenHash(token), token);
    }
}

TEST(Secrets, UuidsAreVersionFourInLowerCase)
{
    const std::string id = newUuid();
    ASSERT_EQ(id.size(), 36u);
    // Position 14 holds the version; position 19 starts with the variant bits 10, which leaves 8,
    // 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
}

TEST(Secrets, Base64RoundTrips)
{
    // Lengths 1, 2 and 3 cover both paddings and none; the explicit 3 keeps the leading zero byte
    // from ending the string.
    for (const std::string& bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                                    std::string("\0\xff\x10", 3)}) {
        if (bytes.empty())
            continue;
        EXPECT_EQ(fromBase64(base64(bytes)), bytes);
    }
    EXPECT_EQ(fromBase64("not base64!"), "");
}

} // namespace
} // namespace orvane::server
