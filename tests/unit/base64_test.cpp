#include "core/base64.h"

#include <gtest/gtest.h>

namespace zz::base64 {
namespace {

TEST(Base64, EncodesAndDecodesBothForms) {
  struct Case {
    std::string bytes, standard, url;
  } cases[] = {
      // RFC 4648 section 10.
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The last two digits of each alphabet, and every bit set.
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\xff", 2), "AP8=", "AP8"},
      {"{\"alg\":\"HS256\"}", "eyJhbGciOiJIUzI1NiJ9", "eyJhbGciOiJIUzI1NiJ9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(encode(c.bytes), c.standard);
    EXPECT_EQ(encode(c.bytes, Alphabet::Url), c.url);
    EXPECT_EQ(decode(c.standard), c.bytes);
    EXPECT_EQ(decode(c.url, Alphabet::Url), c.bytes);
  }
}

// One spelling per value: everything else is refused.
TEST(Base64, RefusesEveryOtherSpelling) {
  struct Case {
    const char* text;
    Alphabet alphabet;
  } cases[] = {
      {"aGVsbG8", Alphabet::Standard},   // padding missing
      {"aGk=x===", Alphabet::Standard},  // padding inside
      {"a===", Alphabet::Standard},      // three pads
      {"====", Alphabet::Standard},
      {"aB==", Alphabet::Standard},      // unused bits set
      {"aGV=bG8=", Alphabet::Standard},
      {"aGVs*G8=", Alphabet::Standard},
      {"aGVsbG8-", Alphabet::Standard},  // the other alphabet
      {"Zm9v\n", Alphabet::Standard},
      {"Zg==", Alphabet::Url},           // padded
      {"Zh", Alphabet::Url},             // unused bits set
      {"Z", Alphabet::Url},              // less than a byte
      {"+/+/", Alphabet::Url},
      {"Zm 9v", Alphabet::Url},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode(c.text, c.alphabet)) << c.text;
}

}  // namespace
}  // namespace zz::base64
