/*
 * Signs claims into three-part JWTs and turns such text back into claims. signToken writes header
 * and payload as JSON, encodes each, and appends the encoded HMAC of the text so far. parseToken
 * runs the other way: split, decode, check the algorithm, check the signature, and only then read
 * the claims and the expiry. The one state that outlives a call is the HMAC context and key that
 * each thread keeps for itself, so threads share nothing here.
 */
#include "crypto/token.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>

namespace crypto {

std::string base64url(std::string_view in) {
  static constexpr char table[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Three bytes make 24 bits, written as four 6-bit indexes: "Man" is 0x4d616e, giving 19, 22, 5,
  // 46, or "TWFu". Adding to i, rather than subtracting from the unsigned size, keeps the test
  // right for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // One byte left gives two characters ("M" becomes "TQ"), two give three ("Ma" becomes "TWE");
  // the low bits missing from the input are zero, as unbase64url demands.
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> unbase64url(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A lone last character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Old bits shift out of the top harmlessly, since at most 12 low bits are still needed. For
    // "TQ", 19 * 64 + 16 = 1232; shifted right by 4 it is 77, "M", and the four bits left are
    // zero. "TR" would leave 1 and be refused.
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  // Unused trailing bits must be zero, so each token has exactly one encoding.
  if ((buf & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// HMAC-SHA256 through a context kept by each thread for the last key it used. Every request
// checks a token with the same secret: the context is keyed once, where a one-shot HMAC looks
// the algorithm up in OpenSSL's shared tables (under their locks) and keys it on each call.
std::string hmacSHA256(const std::string& key, std::string_view data) {
  struct Keyed {
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx{nullptr, EVP_MAC_CTX_free};
    std::string key;
  };
  thread_local Keyed keyed;
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  bool ok;
  if (!keyed.ctx || keyed.key != key) {
    // The new context holds its own reference to the algorithm, so mac may be freed at the end of
    // this block.
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                          EVP_MAC_free);
    keyed.ctx.reset(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    keyed.key = key;
    // A writable array, because the parameter constructor takes a non-const char pointer; length 0
    // makes it measure the string.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    ok = keyed.ctx &&
         EVP_MAC_init(keyed.ctx.get(), reinterpret_cast<const unsigned char*>(key.data()),
                      key.size(), params) == 1;
  } else {
    // No key: the context starts again with the key it has.
    ok = EVP_MAC_init(keyed.ctx.get(), nullptr, 0, nullptr) == 1;
  }
  ok = ok &&
       EVP_MAC_update(keyed.ctx.get(), reinterpret_cast<const unsigned char*>(data.data()),
                      data.size()) == 1 &&
       EVP_MAC_final(keyed.ctx.get(), out, &len, sizeof out) == 1;
  if (!ok) {
    // Dropping the context makes the thread's next call build and key a new one, even for the same
    // key.
    keyed.ctx.reset();
    return {};
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string signToken(const Claims& claims, const std::string& secret) {
  // An ordered_json dumps its members in insertion order, where plain json would sort them by
  // name.
  nlohmann::ordered_json header{{"alg", "HS256"}, {"typ", "JWT"}};
  nlohmann::ordered_json payload{{"uid", claims.uid},   {"username", claims.username},
                                 {"role", claims.role}, {"lab_id", claims.labID},
                                 {"exp", claims.exp},   {"iat", claims.iat},
                                 {"jti", claims.jti}};
  std::string signingInput = base64url(header.dump()) + "." + base64url(payload.dump());
  return signingInput + "." + base64url(hmacSHA256(secret, signingInput));
}

std::optional<Claims> parseToken(std::string_view token, const std::string& secret,
                                 std::int64_t at) {
  auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  auto dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto headerText = unbase64url(token.substr(0, dot1));
  auto payloadText = unbase64url(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = unbase64url(token.substr(dot2 + 1));
  if (!headerText || !payloadText || !signature) return std::nullopt;

  // With exceptions off, bad JSON yields a discarded value, which is not an object and so fails
  // the next test.
  auto header = nlohmann::json::parse(*headerText, nullptr, false);
  if (!header.is_object()) return std::nullopt;
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || *alg != "HS256") return std::nullopt;

  // The HMAC covers the encoded text as received, up to but excluding the second dot, so nothing
  // is serialized again.
  auto expected = hmacSHA256(secret, token.substr(0, dot2));
  // Without the empty test, a failed HMAC would equal the empty signature of a token ending in a
  // dot. The sizes must match before CRYPTO_memcmp, which reads that many bytes from both and
  // takes the same time wherever they differ.
  if (expected.empty() || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }

  auto p = nlohmann::json::parse(*payloadText, nullptr, false);
  if (!p.is_object()) return std::nullopt;
  Claims c;
  // An absent or null claim keeps the default in Claims and passes unless required; a wrong type
  // fails the whole token.
  auto integer = [&](const char* key, std::int64_t& out, bool required) {
    auto it = p.find(key);
    if (it == p.end() || it->is_null()) return !required;
    if (it->is_number_integer()) {
      out = it->get<std::int64_t>();
      return true;
    }
    if (it->is_number_float()) {  // registered time claims may be written as floats
      double v = it->get<double>();
      // The bounds lie just inside the int64 range, outside which the cast is undefined; written
      // as a negation, the test also refuses NaN. Fractions are cut: 100.9 becomes 100.
      if (!(v > -9.2e18 && v < 9.2e18)) return false;
      out = static_cast<std::int64_t>(v);
      return true;
    }
    return false;
  };
  auto text = [&](const char* key, std::string& out) {
    auto it = p.find(key);
    if (it == p.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!integer("uid", c.uid, false) || !integer("lab_id", c.labID, false) ||
      !integer("exp", c.exp, true) || !integer("iat", c.iat, false) ||
      !text("username", c.username) || !text("role", c.role) || !text("jti", c.jti)) {
    return std::nullopt;
  }
  // A token is already expired in the second exp names: with exp 100 it passes at 99 and fails at
  // 100.
  if (c.exp <= at) return std::nullopt;
  return c;
}

}  // namespace crypto
