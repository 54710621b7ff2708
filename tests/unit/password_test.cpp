/*
 * Checks bcrypt password hashing and verification. HashPassword makes a salted hash or an error,
 * and CheckPassword answers yes or no for a password and a stored hash. The tests pin down the
 * hash format, the 72-byte limit, NUL bytes and damaged hashes, which must be a plain mismatch.
 */
#include "web/password.h"

#include <gtest/gtest.h>

#include <string>

namespace zz::web {
namespace {

using namespace std::string_literals;

TEST(PasswordTest, HashesWithCostTenAndFreshSalt) {
  auto a = HashPassword("correct horse");
  auto b = HashPassword("correct horse");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value());
  // The prefix names the variant and cost 10, meaning 2^10 rounds. Its 7 characters, 22 of salt
  // and 31 of digest make the 60 checked below.
  EXPECT_TRUE(a->starts_with("$2b$10$")) << *a;
  EXPECT_EQ(a->size(), 60u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(CheckPassword("correct horse", *a));
  EXPECT_TRUE(CheckPassword("correct horse", *b));
  EXPECT_FALSE(CheckPassword("correct horsE", *a));
  EXPECT_FALSE(CheckPassword("", *a));
}

TEST(PasswordTest, AcceptsEveryBcryptPrefix) {
  // A published bcrypt test vector; $2a$, $2b$ and $2y$ name the same algorithm.
  const std::string body = "$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  for (const char* prefix : {"$2a", "$2b", "$2y"}) {
    EXPECT_TRUE(CheckPassword("U*U", prefix + body)) << prefix;
    EXPECT_FALSE(CheckPassword("U*V", prefix + body)) << prefix;
  }
}

TEST(PasswordTest, OnlyTheFirst72BytesCount) {
  // Bytes from the 73rd on are ignored, so "first" and "second" are interchangeable, while 71
  // letters differ within the limit.
  const std::string base(72, 'a');
  auto hash = HashPassword(base + "first");
  ASSERT_TRUE(hash.has_value());
  EXPECT_TRUE(CheckPassword(base + "second", *hash));
  EXPECT_TRUE(CheckPassword(base, *hash));
  EXPECT_FALSE(CheckPassword(std::string(71, 'a'), *hash));

  // Far past what crypt itself takes as one pass phrase.
  auto longHash = HashPassword(std::string(2000, 'z'));
  ASSERT_TRUE(longHash.has_value());
  EXPECT_TRUE(CheckPassword(std::string(72, 'z'), *longHash));
}

TEST(PasswordTest, NulBytesAreNotCutShort) {
  // The s suffix keeps the NUL and what follows. Treated as a C string, this password would shrink
  // to "abc" and match the hash below.
  EXPECT_FALSE(HashPassword("abc\0def"s).has_value());
  auto hash = HashPassword("abc");
  ASSERT_TRUE(hash.has_value());
  EXPECT_FALSE(CheckPassword("abc\0def"s, *hash));
}

TEST(PasswordTest, MalformedHashesNeverMatch) {
  auto good = HashPassword("secret1");
  ASSERT_TRUE(good.has_value());
  // Most rows are a valid hash of this same password with one piece changed, so the damage itself
  // must cause the refusal.
  const std::string cases[] = {
      "",
      "secret1",
      good->substr(0, 59),
      *good + "x",
      "$6$saltsalt$" + std::string(86, 'a'),               // another crypt method
      "$2x$" + good->substr(4),                            // the old buggy variant
      "$2b$99$" + good->substr(7),                         // cost out of range
      "$2b$10$" + std::string(53, '!'),                    // not the bcrypt alphabet
  };
  for (const auto& hash : cases) EXPECT_FALSE(CheckPassword("secret1", hash)) << hash;
  // bcrypt costs run from 4 to 31; these are the nearest values outside.
  EXPECT_FALSE(HashPassword("secret1", 3).has_value());
  EXPECT_FALSE(HashPassword("secret1", 32).has_value());
}

}  // namespace
}  // namespace zz::web
