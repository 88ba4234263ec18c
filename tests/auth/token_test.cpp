// The token format: base64url against the alphabet's known texts, and tokens signed and checked
// by one thread under secrets that change from call to call: each signature is the HMAC-SHA256
// of its own secret, and a token checks only under the secret that signed it.
#include "crypto/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <string>

namespace {

// The signature part of a token, decoded from base64url.
std::string signatureOf(const std::string& token) {
  return crypto::unbase64url(token.substr(token.rfind('.') + 1)).value_or("<not base64url>");
}

std::string hmacOf(const std::string& secret, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The RFC 4648 test vectors in the URL alphabet without padding, bytes that use the two
// characters only that alphabet has, and texts that no encoder writes.
TEST(Base64url, EncodesAndDecodesOneTextPerByteString) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"},
      {std::string("\0\x01", 2), "AAE"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(crypto::base64url(tc.bytes), tc.text) << tc.text;
    EXPECT_EQ(crypto::unbase64url(tc.text), tc.bytes) << tc.text;
  }
  const char* refused[] = {"Zg==", "Z", "Zm9vY", "Zh", "Zm9", "Zm+v", "Zm/v", "Zm 9v"};
  for (const char* text : refused) {
    EXPECT_EQ(crypto::unbase64url(text), std::nullopt) << text;
  }
}

TEST(Token, EachSecretSignsAndChecksItsOwn) {
  const std::string secrets[] = {"first-secret-0123456789abcdef", "second-secret-0123456789ab",
                                 std::string(200, 'k')};
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  crypto::Claims claims{7, "teacher", "teacher", 1, now + 600, now, "abc123"};
  // Round after round, the secret changes with every call, as it would if a thread served
  // two servers.
  for (int round = 0; round < 2; ++round) {
    for (const auto& signer : secrets) {
      SCOPED_TRACE("signed with " + signer.substr(0, 6));
      auto token = crypto::signToken(claims, signer);
      EXPECT_EQ(signatureOf(token), hmacOf(signer, token.substr(0, token.rfind('.'))));
      for (const auto& checker : secrets) {
        auto parsed = crypto::parseToken(token, checker, now);
        EXPECT_EQ(parsed.has_value(), checker == signer) << "checked with " << checker.substr(0, 6);
        if (parsed) {
          EXPECT_EQ(parsed->jti, "abc123");
        }
      }
    }
  }
}

}  // namespace
