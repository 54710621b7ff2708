/*
 * Turns SNMP datagrams into Message values and response fields back into bytes. Decoding works on
 * views of the caller's buffer: each step checks that a tag, its length bytes and its content fit,
 * then hands on the content or the bytes behind it, from which the next field is read. Text and
 * OID arcs are copied out, so a decoded Message does not depend on the datagram's buffer. Encoding
 * mostly runs from the inside out, because a BER length stands before its content and has to be
 * known first. No state is kept between calls.
 */
#include "snmp/ber.h"

#include <cstdio>
#include <limits>
#include <optional>

namespace zz::snmp {
namespace {

std::string hex2(std::uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

// The messages of one typed TLV.
struct TypeTexts {
  std::uint8_t tag;
  const char* truncated;
  const char* expected;  // followed by the byte seen
  const char* length;
  const char* content;
};

// The three rows let typed() do the bounds checks in one place while each decoder keeps its own
// error texts.
constexpr TypeTexts kInteger{kTagInteger, "BER integer: truncated", "BER integer: expected tag 0x02, got ",
                             "BER integer length", "BER integer: content truncated"};
constexpr TypeTexts kOctets{kTagOctetString, "BER octet string: truncated",
                            "BER octet string: expected tag 0x04, got ", "BER octet string length",
                            "BER octet string: content truncated"};
constexpr TypeTexts kOid{kTagOid, "BER OID: truncated", "BER OID: expected tag 0x06, got ", "BER OID length",
                         "BER OID: content truncated"};

// A TLV of a known type: its content and the bytes after it.
Result<Decoded<Bytes>> typed(Bytes data, const TypeTexts& t) {
  // A tag and a one-byte length are the least a TLV can have, so an empty value still needs two
  // bytes. The reads of data[0] and of the length field rely on this test.
  if (data.size() < 2) return fail(t.truncated);
  if (data[0] != t.tag) return fail(std::string(t.expected) + hex2(data[0]));
  auto len = berDecodeLength(data.subspan(1));
  if (!len) return fail(Error::wrap(t.length, std::move(len.error())));
  const std::size_t head = 1 + len->size;
  // The claimed length is compared with what is left, not added to head, so a huge claim cannot
  // overflow a sum. The subtraction cannot wrap, because berDecodeLength has already checked that
  // its own bytes lie inside data. Only after this test is the 64-bit length narrowed to size_t.
  if (len->length > data.size() - head) return fail(t.content);
  const auto n = static_cast<std::size_t>(len->length);
  return Decoded<Bytes>{data.subspan(head, n), data.subspan(head + n)};
}

// Collects 7-bit groups from the low end, then writes them highest first with the top bit set on
// all but the last. 311 is 2 * 128 + 55 and comes out as 0x82 0x37. Zero still gives one byte, and
// ten groups are enough for 64 bits.
void appendBase128(std::string& out, std::uint64_t v) {
  char buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<char>(v & 0x7F);
    v >>= 7;
  } while (v);
  while (n > 1) out.push_back(static_cast<char>(buf[--n] | 0x80));
  out.push_back(buf[0]);
}

void appendTLV(std::string& out, std::uint8_t tag, std::string_view content) {
  out.push_back(static_cast<char>(tag));
  berAppendLength(out, content.size());
  out.append(content);
}

// Minimal big-endian unsigned content: a 0x00 in front when the top bit is set.
std::string unsignedContent(std::uint64_t v) {
  char buf[9];
  int n = 0;
  do {
    buf[n++] = static_cast<char>(v & 0xFF);
    v >>= 8;
  } while (v);
  // BER integers are signed, so 200 (0xC8) alone would read as negative; it goes out as 0x00 0xC8.
  // This is why the buffer has a ninth byte.
  if (static_cast<std::uint8_t>(buf[n - 1]) & 0x80) buf[n++] = 0;
  std::string out;
  while (n) out.push_back(buf[--n]);
  return out;
}

std::string integerContent(std::int64_t v) {
  // Drop leading bytes that only repeat the sign.
  char buf[8];
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>(static_cast<std::uint64_t>(v) >> (56 - 8 * i));
  int start = 0;
  // Stops at the seventh byte so that 0 and -1 keep one byte of content. 128 keeps two, 0x00 0x80,
  // since dropping the zero would turn it into -128.
  while (start < 7) {
    const auto b = static_cast<std::uint8_t>(buf[start]);
    const auto next = static_cast<std::uint8_t>(buf[start + 1]);
    if ((b == 0x00 && !(next & 0x80)) || (b == 0xFF && (next & 0x80))) ++start;
    else break;
  }
  return std::string(buf + start, 8 - start);
}

}  // namespace

// Reads a short form (one byte below 0x80) or a long form whose first byte counts the length bytes
// that follow: 0x82 0x01 0x2C is 300 with size 3. The returned size includes that first byte, so
// callers add just the tag to find the content. Whether the content fits is left to them. Padded
// long forms such as 0x81 0x05 are accepted.
Result<Length> berDecodeLength(Bytes data) {
  if (data.empty()) return fail("BER: empty length field");
  const std::uint8_t first = data[0];
  if (first < 0x80) return Length{first, 1};
  if (first == 0x80) return fail("BER: indefinite length not supported");
  const std::size_t n = first & 0x7F;
  // Four bytes keep the length below 2^32, so the shifts below cannot lose bits.
  if (n > 4) return fail("BER: length field too large (" + std::to_string(n) + " bytes)");
  if (data.size() < 1 + n) return fail("BER: length bytes truncated");
  std::uint64_t len = 0;
  for (std::size_t i = 1; i <= n; ++i) len = (len << 8) | data[i];
  return Length{len, 1 + n};
}

Result<TLV> berDecodeTLVFull(Bytes data) {
  if (data.size() < 2) return fail("BER: data too short (" + std::to_string(data.size()) + " bytes)");
  auto len = berDecodeLength(data.subspan(1));
  if (!len) return fail(std::move(len.error()));
  const std::size_t head = 1 + len->size;
  const std::size_t remaining = data.size() - head;
  if (len->length > remaining)
    return fail("BER: content length " + std::to_string(len->length) + " exceeds data (" +
                std::to_string(remaining) + " bytes remaining)");
  const auto n = static_cast<std::size_t>(len->length);
  // The total covers the whole element, which lets the binding loop in decodeSNMPMessage step to
  // the next one.
  return TLV{data[0], data.subspan(head, n), head + n};
}

Result<TLV> berDecodeTag(Bytes data) { return berDecodeTLVFull(data); }

Result<Decoded<std::int64_t>> berDecodeInteger(Bytes data) {
  auto tlv = typed(data, kInteger);
  if (!tlv) return fail(std::move(tlv.error()));
  // Two's complement, sign from the first byte; longer contents keep their low 64 bits.
  std::uint64_t v = 0;
  // Starting from all ones sign-extends a negative value as bytes are shifted in: 0xFF 0x7F
  // becomes -129. Empty content decodes as 0.
  if (!tlv->value.empty() && (tlv->value[0] & 0x80)) v = ~std::uint64_t{0};
  for (std::uint8_t b : tlv->value) v = (v << 8) | b;
  return Decoded<std::int64_t>{static_cast<std::int64_t>(v), tlv->rest};
}

Result<Decoded<std::string>> berDecodeOctetString(Bytes data) {
  auto tlv = typed(data, kOctets);
  if (!tlv) return fail(std::move(tlv.error()));
  return Decoded<std::string>{std::string(tlv->value.begin(), tlv->value.end()), tlv->rest};
}

Result<Decoded<Oid>> berDecodeOID(Bytes data) {
  auto tlv = typed(data, kOid);
  if (!tlv) return fail(std::move(tlv.error()));
  Oid arcs;
  const Bytes c = tlv->value;
  std::size_t i = 0;
  bool first = true;
  while (i < c.size()) {
    std::uint64_t v = 0;
    bool done = false;
    while (i < c.size()) {
      const std::uint8_t b = c[i++];
      // Arcs are 32-bit (the first sub-identifier also carries 40 or 80); anything longer is
      // garbage, not a value to wrap around.
      if (v > (std::numeric_limits<std::uint32_t>::max() >> 6)) return fail("BER OID: sub-identifier too large");
      // The test above leaves v at most 0x3FFFFFF, so the shifted result stays below 2^33 and
      // cannot wrap. The exact limit is checked once the sub-identifier is complete.
      v = (v << 7) | (b & 0x7F);
      if (!(b & 0x80)) {
        done = true;
        break;
      }
    }
    // The content ended on a byte whose top bit promised another one.
    if (!done) return fail("BER OID: truncated sub-identifier");
    constexpr std::uint64_t kMaxArc = std::numeric_limits<std::uint32_t>::max();
    // The first sub-identifier packs two arcs as 40 * first + second. Under a first arc of 2 it
    // may exceed 32 bits by 80 while the second arc is still in range.
    if (v > kMaxArc + (first ? 80 : 0)) return fail("BER OID: sub-identifier too large");
    if (first) {
      first = false;
      // Undoes that packing: 43 gives 1.3 and 1079 gives 2.999. Just 0 and 1 limit the second arc
      // to 39, so everything from 80 up belongs to 2.
      if (v < 40) arcs.insert(arcs.end(), {0, static_cast<std::int64_t>(v)});
      else if (v < 80) arcs.insert(arcs.end(), {1, static_cast<std::int64_t>(v - 40)});
      else arcs.insert(arcs.end(), {2, static_cast<std::int64_t>(v - 80)});
    } else {
      arcs.push_back(static_cast<std::int64_t>(v));
    }
  }
  return Decoded<Oid>{std::move(arcs), tlv->rest};
}

// Uses the shortest form: 127 is the single byte 0x7F, 128 becomes 0x81 0x80, and 300 becomes 0x82
// 0x01 0x2C.
void berAppendLength(std::string& out, std::size_t length) {
  if (length < 128) {
    out.push_back(static_cast<char>(length));
    return;
  }
  char buf[8];
  int n = 0;
  while (length) {
    buf[n++] = static_cast<char>(length & 0xFF);
    length >>= 8;
  }
  out.push_back(static_cast<char>(0x80 | n));
  while (n) out.push_back(buf[--n]);
}

std::string berEncodeInteger(std::int64_t value) {
  std::string out;
  appendTLV(out, kTagInteger, integerContent(value));
  return out;
}

// Writes the arcs straight into the output behind a one-byte length that is filled in afterwards,
// which saves a temporary string for OIDs under 128 content bytes. Fewer than two arcs cannot be
// packed and give an OID with empty content; negative arcs are written as 0.
void berAppendOID(std::string& out, const Oid& arcs) {
  out.push_back(static_cast<char>(kTagOid));
  const std::size_t lengthAt = out.size();
  out.push_back(0);
  if (arcs.size() >= 2) {
    auto arc = [](std::int64_t a) { return a < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(a); };
    appendBase128(out, arc(arcs[0]) * 40 + arc(arcs[1]));
    for (std::size_t i = 2; i < arcs.size(); ++i) appendBase128(out, arc(arcs[i]));
  }
  const std::size_t length = out.size() - lengthAt - 1;
  if (length < 128) {
    out[lengthAt] = static_cast<char>(length);
    return;
  }
  // Rare: move the content over for a long-form length.
  std::string content = out.substr(lengthAt + 1);
  out.resize(lengthAt);
  berAppendLength(out, content.size());
  out += content;
}

std::string berEncodeOID(const Oid& arcs) {
  std::string out;
  berAppendOID(out, arcs);
  return out;
}

void berAppendValue(std::string& out, std::uint8_t tag, const Value& value) {
  switch (tag) {
    case kTagInteger: {
      const auto* v = std::get_if<std::int64_t>(&value);
      appendTLV(out, kTagInteger, integerContent(v ? *v : 0));
      return;
    }
    case kTagOctetString: {
      const auto* v = std::get_if<std::string>(&value);
      appendTLV(out, tag, v ? std::string_view(*v) : std::string_view());
      return;
    }
    case kTagOid: {
      const auto* v = std::get_if<Oid>(&value);
      berAppendOID(out, v ? *v : Oid{});
      return;
    }
    case kTagCounter32:
    case kTagGauge32:
    case kTagTimeTicks:
    case kTagCounter64: {
      const auto* v = std::get_if<std::uint64_t>(&value);
      std::uint64_t n = v ? *v : 0;
      // The 32-bit types wrap modulo 2^32, so 4294967301 is sent as 5. Counter64 keeps its full
      // range.
      if (tag != kTagCounter64) n &= 0xFFFFFFFFu;
      appendTLV(out, tag, unsignedContent(n));
      return;
    }
    case kTagNoSuchObject:
    case kTagNoSuchInstance:
    case kTagEndOfMibView:
      appendTLV(out, tag, {});
      return;
    default:
      appendTLV(out, kTagNull, {});
      return;
  }
}

std::string berEncodeValue(std::uint8_t tag, const Value& value) {
  std::string out;
  berAppendValue(out, tag, value);
  return out;
}

// Walks the message in wire order, each field starting at the rest left by the one before. An
// error in the header or PDU fields rejects the message, whereas a bad binding just ends the list
// and sets bindingsCut. Bytes behind the outer SEQUENCE are not looked at.
Result<Message> decodeSNMPMessage(Bytes data) {
  auto top = berDecodeTag(data);
  if (!top) return fail(Error::wrap("top-level", std::move(top.error())));
  if (top->tag != kTagSequence) return fail("expected SEQUENCE, got tag " + hex2(top->tag));

  Message msg;
  auto version = berDecodeInteger(top->content);
  if (!version) return fail(Error::wrap("version", std::move(version.error())));
  msg.version = version->value;
  auto community = berDecodeOctetString(version->rest);
  if (!community) return fail(Error::wrap("community", std::move(community.error())));
  msg.community = std::move(community->value);

  const Bytes rest = community->rest;
  if (rest.size() < 2) return fail("PDU: truncated");
  // The tag is checked before the PDU's length is decoded, so an unsupported type is reported as
  // such even when its length is also bad.
  switch (rest[0]) {
    case 0xA0: msg.pduType = kPduGet; break;
    case 0xA1: msg.pduType = kPduGetNext; break;
    case 0xA2: msg.pduType = kPduResponse; break;
    case 0xA5: msg.pduType = kPduGetBulk; break;
    default: return fail("unsupported PDU tag " + hex2(rest[0]));
  }
  auto pdu = berDecodeTLVFull(rest);
  if (!pdu) return fail(Error::wrap("PDU TLV", std::move(pdu.error())));

  auto requestID = berDecodeInteger(pdu->content);
  if (!requestID) return fail(Error::wrap("request-id", std::move(requestID.error())));
  msg.requestID = requestID->value;
  auto status = berDecodeInteger(requestID->rest);
  if (!status) return fail(Error::wrap("error-status", std::move(status.error())));
  // GetBulk uses these two integer positions for non-repeaters and max-repetitions. Both names are
  // filled for each PDU type, and the reader picks the pair that fits pduType.
  msg.errorStatus = msg.nonRepeaters = status->value;
  auto index = berDecodeInteger(status->rest);
  if (!index) return fail(Error::wrap("error-index", std::move(index.error())));
  msg.errorIndex = msg.maxReps = index->value;

  auto list = berDecodeTLVFull(index->rest);
  if (!list) return fail(Error::wrap("var-bindings", std::move(list.error())));
  if (list->tag != kTagSequence) return fail("expected SEQUENCE for var-bindings, got " + hex2(list->tag));

  // A binding that does not decode ends the list; what came before it still counts.
  Bytes walk = list->content;
  while (!walk.empty()) {
    auto vb = berDecodeTLVFull(walk);
    std::optional<Decoded<Oid>> oid;
    if (vb) {
      if (auto d = berDecodeOID(vb->content)) oid = std::move(*d);
    }
    if (!oid) {
      msg.bindingsCut = true;
      break;
    }
    VarBind bind;
    bind.oid = std::move(oid->value);
    // Requests need just the OID, so the value's tag is kept but its content is neither decoded
    // nor checked. A binding without room for a tag and length gets tag 0.
    bind.valueTag = oid->rest.size() >= 2 ? oid->rest[0] : 0;
    msg.varBinds.push_back(std::move(bind));
    // A decoded TLV spans at least two bytes, so each pass shortens walk and the loop ends.
    walk = walk.subspan(vb->total);
  }
  return msg;
}

std::string encodeSNMPResponseRaw(std::int64_t version, std::string_view community, std::int64_t requestID,
                                  std::string_view encodedBindings, std::int64_t errorStatus,
                                  std::int64_t errorIndex) {
  std::string pdu = berEncodeInteger(requestID);
  pdu += berEncodeInteger(errorStatus);
  pdu += berEncodeInteger(errorIndex);
  appendTLV(pdu, kTagSequence, encodedBindings);

  std::string body = berEncodeInteger(version);
  appendTLV(body, kTagOctetString, community);
  appendTLV(body, 0xA2, pdu);

  std::string out;
  // Six spare bytes hold the outer tag and a length field of up to five bytes, so the final append
  // needs no second allocation for such sizes.
  out.reserve(body.size() + 6);
  appendTLV(out, kTagSequence, body);
  return out;
}

// Encodes each binding as a SEQUENCE of OID and value, then leaves the message around them to
// encodeSNMPResponseRaw. An empty list gives a valid empty SEQUENCE.
std::string encodeSNMPResponse(std::int64_t version, std::string_view community, std::int64_t requestID,
                               const std::vector<VarBind>& varBinds, std::int64_t errorStatus,
                               std::int64_t errorIndex) {
  std::string list;
  for (const auto& vb : varBinds) {
    std::string inner = berEncodeOID(vb.oid);
    inner += berEncodeValue(vb.valueTag, vb.value);
    appendTLV(list, kTagSequence, inner);
  }
  return encodeSNMPResponseRaw(version, community, requestID, list, errorStatus, errorIndex);
}

}  // namespace zz::snmp
