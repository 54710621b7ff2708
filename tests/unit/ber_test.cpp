// The BER codec: lengths, typed TLVs, OIDs, whole messages, and what broken input does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "snmp/ber.h"

namespace zz::snmp {
namespace {

using B = std::vector<std::uint8_t>;

// An empty vector becomes a view request of length zero, which is how the empty-input case below
// reaches the decoder.
Bytes bytes(const B& b) { return Bytes(b.data(), b.size()); }
// The conversion from char to an unsigned byte is modulo 256, so a char of -1 becomes 0xFF and
// compares equal to the byte lists in the tables.
B fromString(const std::string& s) { return B(s.begin(), s.end()); }

// The full text of a failed decode.
template <typename R>
std::string errorOf(const R& r) {
  // A decode that unexpectedly succeeds yields "<ok>", so the comparison fails with a readable
  // value and error() is not called on a success.
  return r ? std::string("<ok>") : r.error().message();
}

// A v2c GetRequest for the given bindings (already encoded OID TLVs with NULL values).
std::string request(std::uint8_t pduTag, const std::vector<Oid>& oids, std::int64_t version = 1,
                    const std::string& community = "public", std::int64_t requestID = 42, std::int64_t e1 = 0,
                    std::int64_t e2 = 0) {
  std::vector<VarBind> binds;
  // The empty initialiser leaves the value at its default, and the NULL tag is what a request
  // carries in place of a value.
  for (const auto& o : oids) binds.push_back({o, kTagNull, {}});
  // e1 and e2 fill the two integers after the request ID. A Response reads them as error status
  // and error index, a GetBulk as non-repeaters and max-repetitions, so one encoder serves both.
  std::string msg = encodeSNMPResponse(version, community, requestID, binds, e1, e2);
  // Same layout as a Response; only the PDU tag differs.
  const auto pos = msg.find(static_cast<char>(0xA2));
  // The first 0xA2 in the message must be the PDU tag. Arguments must therefore keep that byte out
  // of everything before it: the outer length, the version and the community.
  msg[pos] = static_cast<char>(pduTag);
  return msg;
}

// A first byte below 0x80 is the length itself. Otherwise its low seven bits say how many length
// bytes follow: 0x82 0x01 0x00 has two, giving 1 * 256 + 0 = 256. Four such bytes are accepted and
// five are refused, so an accepted length fits in 32 bits.
TEST(BerLength, Table) {
  struct Case {
    B in;
    std::uint64_t length;
    // Bytes taken by the length field, its first byte included, so a caller knows where the
    // content starts.
    std::size_t size;
    // Empty marks an accepted case. For a refused one the length and size columns are not
    // compared.
    std::string error;
  } cases[] = {
      // short and long forms
      {{0x05}, 5, 1, ""},
      {{0x7F}, 127, 1, ""},
      {{0x81, 0x80}, 128, 2, ""},
      {{0x82, 0x01, 0x00}, 256, 3, ""},
      {{0x84, 0xFF, 0xFF, 0xFF, 0xFF}, 4294967295u, 5, ""},
      // refused
      {{}, 0, 0, "BER: empty length field"},
      {{0x80}, 0, 0, "BER: indefinite length not supported"},
      {{0x85, 1, 1, 1, 1, 1}, 0, 0, "BER: length field too large (5 bytes)"},
      {{0xFF}, 0, 0, "BER: length field too large (127 bytes)"},
      {{0x82, 0x01}, 0, 0, "BER: length bytes truncated"},
  };
  for (const auto& c : cases) {
    auto r = berDecodeLength(bytes(c.in));
    if (c.error.empty()) {
      // ASSERT leaves the test here on a failed decode, so the lines below never dereference an
      // error.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->length, c.length);
      EXPECT_EQ(r->size, c.size);
    } else {
      EXPECT_EQ(errorOf(r), c.error);
    }
  }
}

TEST(BerTLV, BoundsAndErrors) {
  // The trailing 0xEE belongs to whatever comes next and must not be counted: one tag byte, one
  // length byte and two content bytes make a total of 4.
  auto ok = berDecodeTLVFull(bytes({0x04, 0x02, 'h', 'i', 0xEE}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tag, 0x04);
  EXPECT_EQ(ok->content.size(), 2u);
  EXPECT_EQ(ok->total, 4u);

  // A tag and a length need at least two bytes, and this is checked before the length is looked
  // at.
  EXPECT_EQ(errorOf(berDecodeTLVFull(bytes({0x30}))), "BER: data too short (1 bytes)");
  // The remaining count starts after the header: four bytes arrived, two were tag and length, so
  // two are left for a claimed five.
  EXPECT_EQ(errorOf(berDecodeTLVFull(bytes({0x30, 0x05, 1, 2}))), "BER: content length 5 exceeds data (2 bytes remaining)");
  // The length decoder's error comes through with its text unchanged, whereas the typed decoders
  // below put their own type in front of it.
  EXPECT_EQ(errorOf(berDecodeTLVFull(bytes({0x30, 0x80, 0, 0}))), "BER: indefinite length not supported");
  // A length of four gigabytes is checked against what arrived, not allocated.
  EXPECT_EQ(errorOf(berDecodeTLVFull(bytes({0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0}))),
            "BER: content length 4294967295 exceeds data (1 bytes remaining)");
}

// Content is big-endian two's complement, with the sign in the top bit of its first byte. 0x00
// 0x80 needs the leading zero to mean 128, and 0xFF 0x7F is 65407 - 65536 = -129. Empty content
// reads as 0 and is not an error.
TEST(BerInteger, Decode) {
  struct Case {
    B in;
    std::int64_t value;
  } cases[] = {
      {{0x02, 0x01, 0xFF}, -1},
      {{0x02, 0x02, 0x00, 0x80}, 128},
      {{0x02, 0x00}, 0},
      {{0x02, 0x01, 0x48}, 72},
      {{0x02, 0x02, 0xFF, 0x7F}, -129},
      {{0x02, 0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, INT64_MAX},
  };
  for (const auto& c : cases) {
    auto r = berDecodeInteger(bytes(c.in));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->value, c.value);
    // rest is what follows the decoded TLV. Each input holds exactly one, so leftovers would mean
    // the decoder consumed too little.
    EXPECT_TRUE(r->rest.empty());
  }
  // Each refusal names the type.
  EXPECT_EQ(errorOf(berDecodeInteger(bytes({0x02}))), "BER integer: truncated");
  // The input is otherwise a well-formed TLV, so only the tag check can refuse it.
  EXPECT_EQ(errorOf(berDecodeInteger(bytes({0x04, 0x01, 0x00}))), "BER integer: expected tag 0x02, got 0x04");
  // Two prefixes appear because the length decoder's own message is nested behind the type and the
  // step.
  EXPECT_EQ(errorOf(berDecodeInteger(bytes({0x02, 0x80}))), "BER integer length: BER: indefinite length not supported");
  EXPECT_EQ(errorOf(berDecodeInteger(bytes({0x02, 0x03, 0x01}))), "BER integer: content truncated");
  EXPECT_EQ(errorOf(berDecodeOctetString(bytes({0x02, 0x00}))), "BER octet string: expected tag 0x04, got 0x02");
  EXPECT_EQ(errorOf(berDecodeOctetString(bytes({0x04, 0x05, 'a'}))), "BER octet string: content truncated");
  // The count of six length bytes is enough to refuse this, even though the bytes themselves are
  // all zero.
  EXPECT_EQ(errorOf(berDecodeOctetString(bytes({0x04, 0x86, 0, 0, 0, 0, 0, 0}))),
            "BER octet string length: BER: length field too large (6 bytes)");
  EXPECT_EQ(errorOf(berDecodeOID(bytes({0x06}))), "BER OID: truncated");
  EXPECT_EQ(errorOf(berDecodeOID(bytes({0x30, 0x00}))), "BER OID: expected tag 0x06, got 0x30");
}

// The first sub-identifier packs two arcs as 40 * first + second: 0x2B is 43, giving 1 and 3. The
// first arc stops at 2, so 0x81 0x00, which is 128, gives 2 and 48. Later arcs are base 128 with
// the top bit meaning "more follows": 0x86 0x8D 0x1F is 6 * 16384 + 13 * 128 + 31 = 99999.
TEST(BerOID, Decode) {
  struct Case {
    B content;
    Oid arcs;
  } cases[] = {
      {{0x2B, 0x06, 0x01}, {1, 3, 6, 1}},
      {{0x55}, {2, 5}},
      {{0x81, 0x00}, {2, 48}},
      {{}, {}},
      {{0x2B, 0x06, 0x01, 0x04, 0x01, 0x86, 0x8D, 0x1F}, {1, 3, 6, 1, 4, 1, 99999}},
      {{0x2B, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, {1, 3, 4294967295}},
  };
  for (const auto& c : cases) {
    // The length is written as a single short-form byte, so a case's content must stay below 128
    // bytes.
    B tlv{0x06, static_cast<std::uint8_t>(c.content.size())};
    tlv.insert(tlv.end(), c.content.begin(), c.content.end());
    auto r = berDecodeOID(bytes(tlv));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->value, c.arcs);
  }
  // 0x86 has its continuation bit set but is the last byte of the content, so the arc never ends.
  EXPECT_EQ(errorOf(berDecodeOID(bytes({0x06, 0x02, 0x2B, 0x86}))), "BER OID: truncated sub-identifier");
  // Arcs past 32 bits are garbage, never wrapped into small numbers.
  EXPECT_EQ(errorOf(berDecodeOID(bytes({0x06, 0x07, 0x2B, 0x90, 0x80, 0x80, 0x80, 0x80, 0x00}))),
            "BER OID: sub-identifier too large");
  // Ten groups of seven bits carry 70 bits, more than a 64-bit accumulator holds. The size check
  // has to act while the arc is being read, not after the last byte.
  EXPECT_EQ(errorOf(berDecodeOID(bytes({0x06, 0x0B, 0x2B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}))),
            "BER OID: sub-identifier too large");
}

// Integers use the fewest bytes that keep the sign, so 255 needs a leading zero byte. The unsigned
// types follow the same rule, which is why the largest Gauge32 takes five content bytes. The
// Counter32 case drops bit 32 of 0x100000005 and leaves 5.
TEST(BerEncode, Values) {
  struct Case {
    std::uint8_t tag;
    Value value;
    B out;
  } cases[] = {
      {kTagGauge32, std::uint64_t{4294967295u}, {0x42, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {kTagInteger, std::int64_t{72}, {0x02, 0x01, 0x48}},
      {kTagInteger, std::int64_t{0}, {0x02, 0x01, 0x00}},
      {kTagInteger, std::int64_t{255}, {0x02, 0x02, 0x00, 0xFF}},
      {kTagInteger, std::int64_t{-1}, {0x02, 0x01, 0xFF}},
      {kTagInteger, std::int64_t{-129}, {0x02, 0x02, 0xFF, 0x7F}},
      {kTagCounter32, std::uint64_t{128}, {0x41, 0x02, 0x00, 0x80}},
      {kTagCounter32, std::uint64_t{0}, {0x41, 0x01, 0x00}},
      // Counter32 keeps the low 32 bits; Counter64 all of them.
      {kTagCounter32, std::uint64_t{0x100000005}, {0x41, 0x01, 0x05}},
      {kTagCounter64, std::uint64_t{0x100000005}, {0x46, 0x05, 0x01, 0x00, 0x00, 0x00, 0x05}},
      {kTagTimeTicks, std::uint64_t{100}, {0x43, 0x01, 0x64}},
      {kTagOctetString, std::string("ab"), {0x04, 0x02, 'a', 'b'}},
      {kTagOid, Oid{1, 3, 6, 1, 2, 1, 1, 1, 0}, {0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00}},
      {kTagIpAddress, std::string("\x0a\x00\x00\x01"), {0x05, 0x00}},
      {kTagEndOfMibView, {}, {0x82, 0x00}},
      {kTagNoSuchObject, {}, {0x80, 0x00}},
      // A value of the wrong kind is the tag's zero.
      {kTagInteger, std::string("7"), {0x02, 0x01, 0x00}},
      {kTagGauge32, std::int64_t{5}, {0x42, 0x01, 0x00}},
      {kTagOctetString, std::uint64_t{5}, {0x04, 0x00}},
      {kTagOid, std::string("1.3"), {0x06, 0x00}},
  };
  // The tag is cast to int because a uint8_t would be printed as a character.
  for (const auto& c : cases) EXPECT_EQ(fromString(berEncodeValue(c.tag, c.value)), c.out) << int(c.tag);

  // One arc cannot fill the combined first byte, so the content is left empty.
  EXPECT_EQ(fromString(berEncodeOID({1})), (B{0x06, 0x00}));
  // 127 is the largest arc that fits one byte. 128 needs two groups, 1 and 0, written as 0x81
  // 0x00.
  EXPECT_EQ(fromString(berEncodeOID({1, 3, 127, 128})), (B{0x06, 0x04, 0x2B, 0x7F, 0x81, 0x00}));
  // A negative arc is encoded as 0, not as the huge number its bits would give when read as
  // unsigned.
  EXPECT_EQ(fromString(berEncodeOID({1, 3, -5})), (B{0x06, 0x02, 0x2B, 0x00}));
}

TEST(BerMessage, DecodesRequests) {
  auto get = decodeSNMPMessage(request(0xA0, {{1, 3, 6, 1, 2, 1, 1, 5, 0}}, 1, "public", 1234));
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_EQ(get->version, 1);
  EXPECT_EQ(get->community, "public");
  EXPECT_EQ(get->pduType, kPduGet);
  EXPECT_EQ(get->requestID, 1234);
  ASSERT_EQ(get->varBinds.size(), 1u);
  EXPECT_EQ(get->varBinds[0].oid, (Oid{1, 3, 6, 1, 2, 1, 1, 5, 0}));
  EXPECT_EQ(get->varBinds[0].valueTag, kTagNull);

  // Both pairs of fields are filled from the same two integers whatever the PDU type, so a reader
  // must look at pduType to know which names apply.
  auto bulk = decodeSNMPMessage(request(0xA5, {{1, 3}, {1, 4}}, 1, "c", 7, 1, 20));
  ASSERT_TRUE(bulk);
  EXPECT_EQ(bulk->pduType, kPduGetBulk);
  EXPECT_EQ(bulk->nonRepeaters, 1);
  EXPECT_EQ(bulk->maxReps, 20);
  EXPECT_EQ(bulk->errorStatus, 1);
  EXPECT_EQ(bulk->errorIndex, 20);

  auto response = decodeSNMPMessage(request(0xA2, {{1, 3}}));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->pduType, kPduResponse);

  // Bytes after the message are ignored.
  auto trailing = decodeSNMPMessage(request(0xA1, {{1, 3}}) + "junk");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->pduType, kPduGetNext);
}

// Each input is sound up to the step it tests, so the error shows how far decoding got. In the
// error-index case, after the version and the community "p", the PDU holds request ID 1 (02 01
// 01), a zero-length status (02 00) and then a lone 0x02.
TEST(BerMessage, RefusalsNameTheirStep) {
  struct Case {
    // Raw inputs pass their length explicitly, since many contain zero bytes that would end a C
    // string. The community is "p" because a letter from a to f would be swallowed by the \x01
    // escape before it.
    std::string in;
    std::string error;
  } cases[] = {
      {std::string("\x30", 1), "top-level: BER: data too short (1 bytes)"},
      {std::string("\x04\x00", 2), "expected SEQUENCE, got tag 0x04"},
      {std::string("\x30\x03\x04\x01\x00", 5), "version: BER integer: expected tag 0x02, got 0x04"},
      {std::string("\x30\x05\x02\x01\x01\x02\x00", 7), "community: BER octet string: expected tag 0x04, got 0x02"},
      {std::string("\x30\x06\x02\x01\x01\x04\x01p", 8), "PDU: truncated"},
      {request(0xA3, {{1, 3}}), "unsupported PDU tag 0xa3"},
      {request(0xA7, {{1, 3}}), "unsupported PDU tag 0xa7"},
      {std::string("\x30\x09\x02\x01\x01\x04\x01p\xA0\x05\x00", 11), "PDU TLV: BER: content length 5 exceeds data (1 bytes remaining)"},
      {std::string("\x30\x0A\x02\x01\x01\x04\x01p\xA0\x02\x04\x00", 12), "request-id: BER integer: expected tag 0x02, got 0x04"},
      {std::string("\x30\x0D\x02\x01\x01\x04\x01p\xA0\x05\x02\x01\x01\x02\x00\x02", 15), "error-index: BER integer: truncated"},
      {std::string("\x30\x10\x02\x01\x01\x04\x01p\xA0\x08\x02\x01\x01\x02\x00\x02\x00\x31", 18),
       "var-bindings: BER: data too short (1 bytes)"},
      {std::string("\x30\x11\x02\x01\x01\x04\x01p\xA0\x09\x02\x01\x01\x02\x00\x02\x00\x31\x00", 19),
       "expected SEQUENCE for var-bindings, got 0x31"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(decodeSNMPMessage(c.in)), c.error);

  // The prefix wraps the codec's error, which stays reachable as the cause.
  auto r = decodeSNMPMessage(std::string("\x30\x03\x04\x01\x00", 5));
  ASSERT_FALSE(r);
  // Checked with ASSERT because the next line dereferences the cause.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "BER integer: expected tag 0x02, got 0x04");
}

TEST(BerMessage, BindingListStopsAtFirstBadBinding) {
  // Second binding: a SEQUENCE holding an INTEGER where the OID should be.
  const std::string oid = berEncodeOID({1, 3, 6});
  // The sequence length is the OID TLV plus the two bytes of NULL: 4 + 2 = 6. The lengths built
  // here are single short-form bytes, so every part must stay below 128 bytes.
  const std::string good = "\x30" + std::string(1, char(oid.size() + 2)) + oid + std::string("\x05\x00", 2);
  const std::string bad = std::string("\x30\x03\x02\x01\x00", 5);
  std::string list = "\x30" + std::string(1, char(good.size() + bad.size())) + good + bad;
  // Request ID 1 and two zero integers come first. With 8 bytes of good binding and 5 of bad, the
  // list claims 13 and the outer lengths are all correct, so the only defect is inside the second
  // binding.
  std::string pdu = berEncodeInteger(1) + berEncodeInteger(0) + berEncodeInteger(0) + list;
  std::string body = berEncodeInteger(1) + std::string("\x04\x01p", 3) + "\xA0" + std::string(1, char(pdu.size())) + pdu;
  std::string msg = "\x30" + std::string(1, char(body.size())) + body;
  auto r = decodeSNMPMessage(msg);
  // A bad binding does not fail the message: the bindings before it are kept and bindingsCut
  // records that the list is incomplete.
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->varBinds.size(), 1u);
  EXPECT_EQ(r->varBinds[0].oid, (Oid{1, 3, 6}));
  EXPECT_TRUE(r->bindingsCut);
  EXPECT_FALSE(decodeSNMPMessage(request(0xA0, {{1, 3}}))->bindingsCut);
}

TEST(BerMessage, ResponseRoundTripAndLongForm) {
  std::vector<VarBind> binds;
  for (int k = 0; k < 12; ++k)
    binds.push_back({{1, 3, 6, 1, 2, 1, 2, 2, 1, 2, k + 1}, kTagOctetString, std::string("ppp") + std::to_string(k)});
  const std::string out = encodeSNMPResponse(1, "public", 99, binds);
  // The binding list is over 127 bytes, so its length is in the long form.
  const auto list = out.find("\x30\x81");
  EXPECT_NE(list, std::string::npos);
  auto back = decodeSNMPMessage(out);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->pduType, kPduResponse);
  EXPECT_EQ(back->requestID, 99);
  EXPECT_EQ(back->errorStatus, 0);
  ASSERT_EQ(back->varBinds.size(), 12u);
  // Checking the last binding shows that the order survived and that none was lost.
  EXPECT_EQ(back->varBinds[11].oid.back(), 12);
  EXPECT_EQ(back->varBinds[11].valueTag, kTagOctetString);
}

// Every prefix, every single-byte change and random bytes: decoding returns (value or
// error) and never reads outside the datagram; run under the sanitizers by scripts/fuzz.
TEST(BerMessage, FaultInjection) {
  // The seeds cover multi-byte arcs, the bulk fields and a Counter64 wider than 32 bits, so that
  // changed bytes land in different decoders.
  const std::string seeds[] = {
      request(0xA0, {{1, 3, 6, 1, 2, 1, 1, 5, 0}, {1, 3, 6, 1, 4, 1, 99999, 8, 1, 0}}),
      request(0xA5, {{1, 3, 6, 1, 2, 1, 2, 2, 1, 2}}, 1, "public", 7, 0, 25),
      encodeSNMPResponse(1, "public", 1, {{{1, 3, 6, 1}, kTagCounter64, std::uint64_t{1} << 40}}),
  };
  std::size_t decoded = 0, refused = 0;
  for (const auto& seed : seeds) {
    // n runs from the empty string to the whole seed. The conditional picks one of the two
    // counters and the increment applies to it.
    for (std::size_t n = 0; n <= seed.size(); ++n) (decodeSNMPMessage(seed.substr(0, n)) ? decoded : refused)++;
    for (std::size_t i = 0; i < seed.size(); ++i) {
      // These values sit on the edges of the length rules: longest short form, indefinite form,
      // accepted long forms, one byte too many, and the largest count.
      for (int v : {0x00, 0x7F, 0x80, 0x81, 0x84, 0x85, 0xFF}) {
        std::string m = seed;
        m[i] = static_cast<char>(v);
        (decodeSNMPMessage(m) ? decoded : refused)++;
      }
    }
  }
  // With a fixed seed this generator gives the same sequence on every platform, so a failing input
  // can be reproduced.
  std::mt19937 rng(7);
  for (int k = 0; k < 20000; ++k) {
    std::string m(rng() % 64, '\0');
    for (auto& c : m) c = static_cast<char>(rng());
    // Without a SEQUENCE tag in front, nearly all random inputs would be refused at the first
    // check and never reach the inner decoders.
    if (!m.empty()) m[0] = '\x30';
    (decodeSNMPMessage(m) ? decoded : refused)++;
  }
  // Both counters must move, or the loops would have exercised only one of the two outcomes.
  EXPECT_GT(decoded, 0u);
  EXPECT_GT(refused, 0u);
  // Each full seed still decodes.
  for (const auto& seed : seeds) EXPECT_TRUE(decodeSNMPMessage(seed));
}

}  // namespace
}  // namespace zz::snmp
