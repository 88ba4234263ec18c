// Tokens signed and checked by one thread under secrets that change from call to call: each
// signature is the HMAC-SHA256 of its own secret, and a token checks only under the secret
// that signed it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <string>

#include "httpserver/auth.h"

namespace {

// The signature part of a token, decoded from base64url.
std::string signatureOf(const std::string& token) {
  auto text = token.substr(token.rfind('.') + 1);
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char ch : text) {
    int v = ch >= 'A' && ch <= 'Z'   ? ch - 'A'
            : ch >= 'a' && ch <= 'z' ? ch - 'a' + 26
            : ch >= '0' && ch <= '9' ? ch - '0' + 52
            : ch == '-'              ? 62
                                     : 63;
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  return out;
}

std::string hmacOf(const std::string& secret, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

TEST(Token, EachSecretSignsAndChecksItsOwn) {
  const std::string secrets[] = {"first-secret-0123456789abcdef", "second-secret-0123456789ab",
                                 std::string(200, 'k')};
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  httpserver::Claims claims{7, "teacher", "teacher", 1, now + 600, now, "abc123"};
  // Round after round, the secret changes with every call, as it would if a thread served
  // two servers.
  for (int round = 0; round < 2; ++round) {
    for (const auto& signer : secrets) {
      SCOPED_TRACE("signed with " + signer.substr(0, 6));
      auto token = httpserver::signToken(claims, signer);
      EXPECT_EQ(signatureOf(token), hmacOf(signer, token.substr(0, token.rfind('.'))));
      for (const auto& checker : secrets) {
        auto parsed = httpserver::parseToken(token, checker, now);
        EXPECT_EQ(parsed.has_value(), checker == signer) << "checked with " << checker.substr(0, 6);
        if (parsed) {
          EXPECT_EQ(parsed->jti, "abc123");
        }
      }
    }
  }
}

}  // namespace
