// bcrypt hashing and comparison of account passwords.
#include "crypto/password.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using crypto::compareHash;
using crypto::hashPassword;

// n counts pieces, not bytes: repeat("标", 24) is 72 bytes long.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Lengths count bytes: a Chinese character is three of them in UTF-8.
TEST(HashPassword, AcceptsUpTo72Bytes) {
  struct Case {
    const char* name;
    std::string password;
    bool accepted;
  };
  // The cases sit on both sides of the limit. 24 Chinese characters plus one letter are only 25
  // characters but 73 bytes, so a limit that counted characters would wrongly accept them.
  const Case cases[] = {
      {"72 ASCII bytes", repeat("a", 72), true},
      {"73 ASCII bytes", repeat("a", 73), false},
      {"24 three-byte characters (72 bytes)", repeat("标", 24), true},
      {"24 three-byte characters and one byte (73 bytes)", repeat("标", 24) + "a", false},
      {"200 bytes", repeat("x", 200), false},
      {"a short password", "teacher010", true},
  };
  for (const auto& tc : cases) {
    auto hash = hashPassword(tc.password);
    // A password that is too long must give no hash at all, rather than a hash of its first 72
    // bytes.
    ASSERT_EQ(hash.has_value(), tc.accepted) << tc.name;
    if (!hash) continue;
    // The prefix names the variant 2b and cost 10. The 60 characters are these 7, then 22 of salt
    // and 31 of hash.
    EXPECT_EQ(hash->substr(0, 7), "$2b$10$") << tc.name;
    EXPECT_EQ(hash->size(), 60u) << tc.name;
    EXPECT_TRUE(compareHash(*hash, tc.password)) << tc.name;
  }
}

// The salt is part of the hash text, so two hashes of one password differ while compareHash can
// still check each of them from its own text.
TEST(HashPassword, EachHashHasItsOwnSalt) {
  auto a = hashPassword("same-password");
  auto b = hashPassword("same-password");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(compareHash(*a, "same-password"));
  EXPECT_TRUE(compareHash(*b, "same-password"));
}

TEST(CompareHash, TellsWhetherThePasswordMatches) {
  auto made = hashPassword(repeat("a", 72));
  ASSERT_TRUE(made);
  auto teacher = hashPassword("teacher010");
  ASSERT_TRUE(teacher);
  // Takes the hash by value and swaps its first four characters, "$2b$", for another prefix, so
  // *teacher itself stays unchanged for the other cases.
  auto withPrefix = [](std::string hash, const char* prefix) { return hash.replace(0, 4, prefix); };
  auto lastChanged = *teacher;
  // Picks a character that is sure to differ: 'a' becomes 'b', anything else becomes 'a'. The
  // length stays 60 and the text stays within bcrypt's alphabet.
  lastChanged.back() = lastChanged.back() == 'a' ? 'b' : 'a';

  struct Case {
    const char* name;
    std::string hash;
    std::string password;
    bool match;
  };
  // The vectors have cost 05 while hashPassword uses 10, so compareHash has to take the cost from
  // the hash it is given. The prefixes 2a, 2b and 2y are accepted for the same hash, but 2c is
  // not.
  const Case cases[] = {
      // Published $2a$ vectors, and the same hashes under the $2b$ and $2y$ prefixes.
      {"$2a$ vector", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      {"$2a$ vector 2", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*",
       true},
      {"$2a$ vector 3", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U",
       true},
      {"$2a$ vector of the empty password",
       "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", "", true},
      {"$2y$ vector", "$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      {"$2b$ vector", "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      {"$2a$ vector, wrong password",
       "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U*", false},
      {"$2y$ vector, other case", "$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
       "u*u", false},
      // Hashes made here.
      {"made hash", *teacher, "teacher010", true},
      {"made hash as $2a$", withPrefix(*teacher, "$2a$"), "teacher010", true},
      {"made hash as $2y$", withPrefix(*teacher, "$2y$"), "teacher010", true},
      {"made hash, blank added", *teacher, "teacher010 ", false},
      {"made hash, empty password", *teacher, "", false},
      {"made hash, last character changed", lastChanged, "teacher010", false},
      {"made hash, cut short", teacher->substr(0, 50), "teacher010", false},
      // bcrypt only reads 72 bytes: a longer password must not match by its first 72.
      {"72-byte hash, same 72 bytes", *made, repeat("a", 72), true},
      {"72-byte hash, 73 bytes", *made, repeat("a", 73), false},
      {"72-byte hash, 71 bytes", *made, repeat("a", 71), false},
      // Not bcrypt hashes at all.
      {"empty hash", "", "teacher010", false},
      {"plain text stored as hash", "teacher010", "teacher010", false},
      {"MD5-crypt hash", "$1$saltsalt$2vnaRpHa6Jxjz5n83ok8Z0", "password", false},
      {"unknown bcrypt variant", withPrefix(*teacher, "$2c$"), "teacher010", false},
  };
  for (const auto& tc : cases) {
    // A hash that is empty, cut short or of another scheme must give a plain false, the same
    // result as a wrong password.
    EXPECT_EQ(compareHash(tc.hash, tc.password), tc.match) << tc.name;
  }
}

}  // namespace
