/*
 * Builds RADIUS packets with the encoder, damages some of them by hand and checks what
 * decodeRequest and checkResponse make of the result. Two helpers supply well-formed access and
 * accounting requests; the tests decode these, edit bytes at fixed offsets, or pass a decoded
 * request to encodeReply. The edits rest on the packet layout: code at 0, identifier at 1,
 * big-endian Length at 2 and 3, authenticator at 4 to 19, attributes from 20. A reply is checked
 * against the secret and against the identifier and authenticator of the request it answers.
 */
#include "subscribers/radius_codec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>
#include <vector>

using namespace zz::radius;

namespace {

const std::string kSecret = "testing123";
const Authenticator kAuth = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The authenticator is also mixed into the hidden password, so hidePassword and encodeRequest must
// get the same kAuth. With the password "pw" and no Message-Authenticator the packet is 51 bytes:
// 20 of header, 7 for the name, 18 for the password and 6 for the address.
std::string accessRequest(std::string_view password, bool messageAuth = false, std::uint8_t id = 7) {
  AttributeWriter a;
  a.add(attr::UserName, "alice");
  a.add(attr::UserPassword, hidePassword(password, kSecret, kAuth));
  a.addIPv4(attr::NASIPAddress, 0x7f000001);
  return encodeRequest(Code::AccessRequest, id, kAuth, a, kSecret, messageAuth);
}

// No authenticator is supplied because in accounting it is a digest over the packet and the
// secret, worked out while encoding. 4000000000 is above 2147483647, so a reader that went through
// a signed 32-bit value would return a wrong count.
std::string accountingRequest(bool messageAuth = false) {
  AttributeWriter a;
  a.add(attr::UserName, "alice");
  a.addUint32(attr::AcctStatusType, 2);
  a.add(attr::AcctSessionId, "S-1");
  a.addIPv4(attr::FramedIPAddress, 0x0a000005);
  a.addUint32(attr::AcctInputOctets, 4000000000u);
  a.addUint32(attr::AcctTerminateCause, 1);
  return encodeRequest(Code::AccountingRequest, 9, {}, a, kSecret, messageAuth);
}

// Changes Length alone: 4097 becomes 0x10 0x01. The packet must have at least four bytes, and
// digests are not recomputed, so a signed packet no longer matches its signature afterwards.
void setLength(std::string& p, std::size_t n) {
  p[2] = static_cast<char>(n >> 8);
  p[3] = static_cast<char>(n & 0xff);
}

// Uses OpenSSL directly, so the reply test compares encodeReply with a digest made outside the
// codec. HMAC-MD5 yields 16 bytes, the size of the buffer.
std::string hmacMd5(std::string_view key, std::string_view data) {
  unsigned char out[16];
  unsigned n = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

// --- valid requests ----------------------------------------------------------------------

TEST(RadiusCodec, AccessRequestAttributesReadAsWritten) {
  auto p = decodeRequest(accessRequest("secret"), kSecret);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->code(), Code::AccessRequest);
  EXPECT_EQ(p->identifier(), 7);
  EXPECT_EQ(p->authenticator(), kAuth);
  EXPECT_EQ(p->first(attr::UserName), "alice");
  EXPECT_EQ(p->ipv4(attr::NASIPAddress), "127.0.0.1");
  EXPECT_EQ(p->uint32(attr::NASIPAddress), 0x7f000001u);
  EXPECT_FALSE(p->first(attr::AcctSessionId));
  EXPECT_EQ(decodePassword(*p, kSecret), "secret");
}

TEST(RadiusCodec, PasswordsOfOneTo128BytesComeBackExactly) {
  // The lengths sit around the 16-byte blocks a password is hidden in: 15 is padded to one block,
  // 16 fills it, 17 needs two, and 128 is the maximum of eight. Padding is zero bytes, so the test
  // passwords use characters 33 to 122 and hold nothing that could be taken for it.
  for (std::size_t len : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 127u, 128u}) {
    std::string pw;
    for (std::size_t i = 0; i < len; ++i) pw.push_back(static_cast<char>('!' + i % 90));
    auto p = decodeRequest(accessRequest(pw), kSecret);
    ASSERT_TRUE(p) << len;
    EXPECT_EQ(decodePassword(*p, kSecret), pw) << len;
    // Decoded with another secret it is something else.
    EXPECT_NE(decodePassword(*p, "other"), pw) << len;
  }
}

TEST(RadiusCodec, MissingPasswordIsNotAnEmptyAttribute) {
  AttributeWriter a;
  a.add(attr::UserName, "alice");
  auto p = decodeRequest(encodeRequest(Code::AccessRequest, 1, kAuth, a, kSecret), kSecret);
  ASSERT_TRUE(p);
  EXPECT_FALSE(decodePassword(*p, kSecret));
}

TEST(RadiusCodec, AccountingRequestWithItsAuthenticator) {
  auto p = decodeRequest(accountingRequest(), kSecret);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->code(), Code::AccountingRequest);
  EXPECT_EQ(p->uint32(attr::AcctStatusType), 2u);
  EXPECT_EQ(p->uint32(attr::AcctInputOctets), 4000000000u);
  EXPECT_EQ(p->ipv4(attr::FramedIPAddress), "10.0.0.5");
  EXPECT_EQ(p->first(attr::AcctSessionId), "S-1");
}

TEST(RadiusCodec, MessageAuthenticatorIsCheckedWhenPresent) {
  // The authenticator of an Access-Request is no signature, so there this attribute ties the
  // packet to the secret. An Accounting-Request has the digest in its header as well.
  for (bool accounting : {false, true}) {
    SCOPED_TRACE(accounting ? "accounting" : "access");
    std::string good = accounting ? accountingRequest(true) : accessRequest("pw", true);
    ASSERT_TRUE(decodeRequest(good, kSecret));
    // The value sits right after the header; a flipped bit there is caught by it alone.
    std::string bad = good;
    bad[22] ^= 0x01;
    EXPECT_FALSE(decodeRequest(bad, kSecret));
    EXPECT_FALSE(decodeRequest(good, "wrong secret"));
  }
}

TEST(RadiusCodec, BytesPastTheLengthFieldArePadding) {
  for (const std::string& base : {accessRequest("pw"), accountingRequest()}) {
    // Length keeps its old value, so the 37 extra bytes lie outside the packet. They must be
    // dropped before the accounting digest is checked, because it covers just the bytes that
    // Length counts.
    std::string padded = base + std::string(37, '\xAB');
    auto p = decodeRequest(padded, kSecret);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->bytes(), base);
  }
}

// --- broken requests -----------------------------------------------------------------------

TEST(RadiusCodec, MalformedRequestsAreRefused) {
  const std::string ok = accessRequest("pw");
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases;
  // Works on a fresh copy of ok, so the damage done for one case does not carry over into the
  // next.
  auto with = [&](const char* name, auto change) {
    std::string b = ok;
    change(b);
    cases.push_back({name, b});
  };
  // size and Length
  cases.push_back({"empty", ""});
  cases.push_back({"19 bytes", ok.substr(0, 19)});
  with("length below header", [](std::string& b) { setLength(b, 19); });
  with("length zero", [](std::string& b) { setLength(b, 0); });
  // The datagram is grown first, so 4097 bytes really are there and the refusal has to come from
  // the 4096-byte limit.
  with("length past 4096", [](std::string& b) {
    b.resize(4200, '\0');
    setLength(b, 4097);
  });
  with("truncated: length past datagram", [&](std::string& b) { setLength(b, ok.size() + 1); });
  cases.push_back({"truncated by a byte", ok.substr(0, ok.size() - 1)});
  // codes a server never receives
  for (int code : {0, 2, 3, 5, 11, 12, 255})
    with("code", [code](std::string& b) { b[0] = static_cast<char>(code); });
  // attribute lengths: header cut, 0, 1, overlong
  with("attribute header cut", [](std::string& b) {
    b.push_back('\x01');
    setLength(b, b.size());
  });
  with("attribute length 0", [](std::string& b) {
    // The count of 2 keeps the zero byte, at which a plain literal would end. An attribute's
    // length includes its own two header bytes: 0 would leave a walk over the attributes standing
    // still, and 1 would make the value's size negative.
    b += std::string("\x1a\x00", 2);
    setLength(b, b.size());
  });
  with("attribute length 1", [](std::string& b) {
    b += std::string("\x1a\x01", 2);
    setLength(b, b.size());
  });
  with("attribute overlong", [](std::string& b) {
    b += std::string("\x1a\x09xyz", 5);
    setLength(b, b.size());
  });
  // The packet is 51 bytes long, so the attribute at offset 20 would run to 71.
  with("first attribute overlong", [](std::string& b) { b[21] = static_cast<char>(b.size()); });
  // User-Password sizes that no client hides a password into
  for (int len : {0, 1, 15, 17, 144}) {
    with("password size", [len](std::string& b) {
      AttributeWriter a;
      a.add(attr::UserName, "x");
      a.add(attr::UserPassword, std::string(static_cast<std::size_t>(len), 'p'));
      b = encodeRequest(Code::AccessRequest, 1, kAuth, a, kSecret);
    });
  }
  // Message-Authenticator malformed or twice
  with("short Message-Authenticator", [](std::string& b) {
    // The length of 17 leaves 15 bytes of value, one fewer than the digest needs.
    b += std::string("\x50\x11", 2) + std::string(15, '\0');
    setLength(b, b.size());
  });
  with("two Message-Authenticators", [](std::string& b) {
    b = accessRequest("pw", true);
    // The attribute is written first, so these 18 bytes are one whole copy: two of header and 16
    // of digest.
    b += b.substr(20, 18);
    setLength(b, b.size());
  });
  for (const auto& c : cases) EXPECT_FALSE(decodeRequest(c.bytes, kSecret)) << c.name;
}

TEST(RadiusCodec, AccountingWithWrongAuthenticatorIsRefused) {
  std::string good = accountingRequest();
  std::string flipped = good;
  flipped[5] ^= 0x40;  // in the authenticator
  std::string changedValue = good;
  // The low byte of the cause goes from 1 to 0. The packet stays well formed, so the digest is
  // what has to catch it.
  changedValue.back() ^= 0x01;  // in Acct-Terminate-Cause
  EXPECT_FALSE(decodeRequest(flipped, kSecret));
  EXPECT_FALSE(decodeRequest(changedValue, kSecret));
  EXPECT_FALSE(decodeRequest(good, "not the secret"));
}

TEST(RadiusCodec, EveryPrefixOfAPacketIsRefused) {
  // Stops one byte before the full size, since the intact packet is valid. Below 20 bytes the
  // header is incomplete; from there on Length asks for more than has arrived.
  for (const std::string& p : {accessRequest("pw", true), accountingRequest(true)})
    for (std::size_t n = 0; n < p.size(); ++n) EXPECT_FALSE(decodeRequest(p.substr(0, n), kSecret)) << n;
}

// Random mutations of valid packets (the fuzz target goes further): an accepted packet's
// attributes tile it exactly, and an Accounting-Request changed anywhere inside its Length is
// never accepted.
TEST(RadiusCodec, MutatedPacketsNeverSlipThrough) {
  // A fixed seed makes a failure repeatable. The 20000 rounds take the four packets in turn, 5000
  // each.
  std::mt19937 rng(20240601);
  const std::vector<std::string> seeds = {accessRequest("pw"), accessRequest(std::string(40, 'x'), true),
                                          accountingRequest(), accountingRequest(true)};
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string& seed = seeds[round % seeds.size()];
    std::string m = seed;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 5) {
        case 0: m[rng() % m.size()] ^= static_cast<char>(1u << (rng() % 8)); break;
        case 1: m[rng() % m.size()] = static_cast<char>(rng()); break;
        case 2: m.resize(rng() % (m.size() + 1)); break;
        case 3: m.insert(m.begin() + static_cast<long>(rng() % (m.size() + 1)), static_cast<char>(rng())); break;
        case 4:
          if (m.size() >= 4) setLength(m, rng() % 300);
          break;
      }
      // The next edit takes a remainder by m.size(), which must not be zero.
      if (m.empty()) m.push_back('\x01');
    }
    auto p = decodeRequest(m, kSecret);
    if (!p) continue;
    ++accepted;
    // An attribute's offset points at its value and its length leaves out the two header bytes. An
    // address at 20 has offset 22 and length 4, so the next attribute must begin at 26.
    std::size_t pos = kHeaderLen;
    for (const auto& a : p->attributes()) {
      ASSERT_EQ(a.offset, pos + 2);
      pos += a.length + 2u;
    }
    ASSERT_EQ(pos, p->bytes().size());
    if (p->code() == Code::AccountingRequest) {
      // Only a packet equal to a seed (a mutation undone, or one in the padding) passes.
      bool isSeed = false;
      for (const auto& s : seeds) isSeed |= p->bytes() == s;
      ASSERT_TRUE(isSeed) << "a changed Accounting-Request was accepted";
    }
    // The result is ignored because a mutated password may decode to anything; the call just has
    // to return.
    if (p->code() == Code::AccessRequest) (void)decodePassword(*p, kSecret);
  }
  // Without this the loop would also pass if decodeRequest refused everything.
  EXPECT_GT(accepted, 0);
}

// --- replies -------------------------------------------------------------------------------

TEST(RadiusCodec, RepliesCarryTheResponseAuthenticator) {
  auto req = decodeRequest(accessRequest("pw"), kSecret);
  ASSERT_TRUE(req);
  AttributeWriter a;
  a.addIPv4(attr::FramedIPAddress, 0x0a000005).addUint32(attr::SessionTimeout, 90);
  std::string reply = encodeReply(Code::AccessAccept, *req, a, kSecret);
  EXPECT_EQ(reply.size(), 20u + 6 + 6);
  EXPECT_EQ(reply[1], 7);
  EXPECT_EQ(checkResponse(reply, 7, kAuth, kSecret), Code::AccessAccept);
  EXPECT_FALSE(checkResponse(reply, 7, kAuth, "other"));
  EXPECT_FALSE(checkResponse(reply, 8, kAuth, kSecret));
  Authenticator otherAuth = kAuth;
  // The reply's digest covers the request's authenticator, so a reply to one request does not pass
  // for another that has the same identifier.
  otherAuth[0] ^= 1;
  EXPECT_FALSE(checkResponse(reply, 7, otherAuth, kSecret));
  std::string tampered = reply;
  tampered.back() ^= 1;
  EXPECT_FALSE(checkResponse(tampered, 7, kAuth, kSecret));
}

TEST(RadiusCodec, ReplyMessageAuthenticatorUsesTheRequestAuthenticator) {
  auto req = decodeRequest(accessRequest("pw"), kSecret);
  ASSERT_TRUE(req);
  std::string reply = encodeReply(Code::AccessReject, *req, {}, kSecret, true);
  ASSERT_EQ(reply.size(), 38u);
  EXPECT_EQ(reply[20], attr::MessageAuthenticator);
  EXPECT_EQ(checkResponse(reply, 7, kAuth, kSecret), Code::AccessReject);
  // RFC 3579: HMAC-MD5 over the reply with the Request Authenticator in place and the
  // attribute's value zeroed.
  std::string signedCopy = reply;
  std::copy(kAuth.begin(), kAuth.end(), signedCopy.begin() + 4);
  // Filling to the end is right because this is the reply's sole attribute, with its value at 22
  // to 37. The authenticator had to be put back first, since the finished reply holds the response
  // digest in those bytes.
  std::fill(signedCopy.begin() + 22, signedCopy.end(), '\0');
  EXPECT_EQ(reply.substr(22, 16), hmacMd5(kSecret, signedCopy));
}

TEST(RadiusCodec, AddressesOfOtherSizesReadAsEmpty) {
  AttributeWriter a;
  a.add(attr::FramedIPAddress, std::string(16, '\x01'));
  a.add(attr::NASIPAddress, "abc");
  a.add(attr::AcctStatusType, "\x00\x01");
  auto p = decodeRequest(encodeRequest(Code::AccountingRequest, 1, {}, a, kSecret), kSecret);
  // Odd value sizes do not make the packet malformed; they show up when a typed reader is asked,
  // as an empty address or a missing number.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ipv4(attr::FramedIPAddress), "");
  EXPECT_EQ(p->ipv4(attr::NASIPAddress), "");
  EXPECT_FALSE(p->uint32(attr::AcctStatusType));
}
