/*
 * Turns UDP payloads into checked Packet objects and builds the signed packets that go back.
 * decodeRequest copies the datagram, walks its attributes into a table of offsets and then
 * verifies the digests, so Packet's accessors can index without checking bounds again. Building
 * runs the other way: AttributeWriter collects attribute bytes, assemble puts the header before
 * them, and encodeReply or encodeRequest signs the result. The order of signing matters: a
 * Message-Authenticator is filled in first, because the digest in the authenticator field covers
 * it. No state is shared between calls.
 */
#include "subscribers/radius_codec.h"

#include <algorithm>
#include <cstring>

#include "core/crypto.h"

namespace zz::radius {
namespace {

using Digest = crypto::Md5Digest;
using crypto::hmacMd5;
using crypto::md5;
using crypto::view;

// The explicit length is needed: built from the literal alone, the view would end at the first NUL
// and be empty.
constexpr std::string_view kZeros16("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);

// Big-endian, so bytes 01 2C give 300. The casts to uint8_t keep a byte above 0x7F from being
// sign-extended. The caller has made sure of at least 4 bytes.
std::uint16_t readLength(std::string_view p) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(p[2]) << 8) | static_cast<std::uint8_t>(p[3]));
}

void writeLength(std::string& p) {
  p[2] = static_cast<char>((p.size() >> 8) & 0xff);
  p[3] = static_cast<char>(p.size() & 0xff);
}

// The Message-Authenticator of a packet whose attribute at valueOffset is still zero; the
// Authenticator field is used as it stands in `packet`.
void signMessage(std::string& packet, std::size_t valueOffset, std::string_view secret) {
  Digest d = hmacMd5(secret, packet);
  std::memcpy(packet.data() + valueOffset, d.data(), d.size());
}

// Request or Response Authenticator: MD5(Code+Identifier+Length + auth + Attributes + secret).
Digest packetDigest(std::string_view packet, std::string_view auth, std::string_view secret) {
  // `auth` stands in for bytes 4 to 19 without touching the packet, so a received packet can be
  // checked while its own authenticator is still in place. The packet must hold a full header, or
  // substr throws.
  return md5({packet.substr(0, 4), auth, packet.substr(kHeaderLen), secret});
}

}  // namespace

Authenticator Packet::authenticator() const {
  Authenticator a{};
  std::memcpy(a.data(), data_.data() + 4, a.size());
  return a;
}

// A linear scan in packet order, so of repeated attributes the earliest wins. The view points into
// this Packet's bytes and must not outlive it.
std::optional<std::string_view> Packet::first(std::uint8_t type) const {
  for (const Attribute& a : attrs_)
    if (a.type == type) return value(a);
  return std::nullopt;
}

std::optional<std::uint32_t> Packet::uint32(std::uint8_t type) const {
  auto v = first(type);
  if (!v || v->size() != 4) return std::nullopt;
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>((*v)[i])); };
  // Network byte order: 00 00 0E 10 gives 3600. The bytes are widened to unsigned 32 bits first,
  // so shifting a high byte by 24 cannot overflow a signed int.
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::string Packet::ipv4(std::uint8_t type) const {
  auto v = first(type);
  if (!v || v->size() != 4) return "";
  auto b = [&](int i) { return std::to_string(static_cast<std::uint8_t>((*v)[i])); };
  return b(0) + "." + b(1) + "." + b(2) + "." + b(3);
}

Result<Packet> decodeRequest(std::string_view datagram, std::string_view secret) {
  // The size is checked before the Length field is read, and Length against the received size
  // before anything is copied; the attribute loop relies on both.
  if (datagram.size() < kHeaderLen) return fail("packet too short (" + std::to_string(datagram.size()) + " bytes)");
  const std::size_t length = readLength(datagram);
  if (length < kHeaderLen || length > kMaxPacketLen) return fail("bad length field " + std::to_string(length));
  if (length > datagram.size())
    return fail("truncated packet: length field " + std::to_string(length) + ", received " +
                std::to_string(datagram.size()));
  const auto code = static_cast<Code>(datagram[0]);
  if (code != Code::AccessRequest && code != Code::AccountingRequest)
    return fail("unexpected code " + std::to_string(static_cast<std::uint8_t>(datagram[0])));

  Packet p;
  p.data_.assign(datagram.substr(0, length));
  std::optional<std::size_t> messageAuth;  // offset of its value
  // Each attribute is type, length, value, with the length counting its own two header bytes. In a
  // 26-byte packet with one attribute of length 6, the value is the 4 bytes from offset 22, and
  // pos then lands on 26 and ends the loop.
  for (std::size_t pos = kHeaderLen; pos < length;) {
    if (length - pos < 2) return fail("attribute header cut at offset " + std::to_string(pos));
    const auto type = static_cast<std::uint8_t>(p.data_[pos]);
    const auto len = static_cast<std::uint8_t>(p.data_[pos + 1]);
    // A length of 0 would leave pos where it is and loop forever; 1 would make valueLen wrap
    // around.
    if (len < 2) return fail("attribute " + std::to_string(type) + " has length " + std::to_string(len));
    if (pos + len > length) return fail("attribute " + std::to_string(type) + " runs past the packet");
    const std::size_t valueLen = len - 2u;
    if (type == attr::MessageAuthenticator) {
      if (messageAuth) return fail("more than one Message-Authenticator");
      if (valueLen != 16) return fail("Message-Authenticator of " + std::to_string(valueLen) + " bytes");
      messageAuth = pos + 2;
    }
    if (type == attr::UserPassword && code == Code::AccessRequest &&
        (valueLen < 16 || valueLen > kMaxPasswordLen || valueLen % 16 != 0))
      return fail("User-Password of " + std::to_string(valueLen) + " bytes");
    // Offsets rather than pointers are stored, so the table stays right when the Packet is moved.
    // They fit in 16 bits because length is at most 4096.
    p.attrs_.push_back({type, static_cast<std::uint8_t>(valueLen), static_cast<std::uint16_t>(pos + 2)});
    pos += len;
  }

  // An Accounting-Request's authenticator is a digest taken with zeros in that field, so it can be
  // recomputed here. An Access-Request carries a random value there, which has nothing to be
  // compared with.
  if (code == Code::AccountingRequest) {
    Digest want = packetDigest(p.data_, kZeros16, secret);
    if (!crypto::equalConstantTime(view(want), std::string_view(p.data_).substr(4, 16)))
      return fail("accounting request authenticator mismatch");
  }
  if (messageAuth) {
    // Computed over the packet with its own value zeroed; an Accounting-Request's
    // Authenticator counts as zeros too, as it is derived from the signed packet.
    std::string copy = p.data_;
    // Zeroed in a copy, since the received value is still needed for the comparison below and the
    // Packet must keep the bytes as they came.
    std::memset(copy.data() + *messageAuth, 0, 16);
    if (code == Code::AccountingRequest) std::memset(copy.data() + 4, 0, 16);
    Digest want = hmacMd5(secret, copy);
    if (!crypto::equalConstantTime(view(want), std::string_view(p.data_).substr(*messageAuth, 16)))
      return fail("Message-Authenticator mismatch");
  }
  return p;
}

std::optional<std::string> decodePassword(const Packet& request, std::string_view secret) {
  auto hidden = request.first(attr::UserPassword);
  // Only an Access-Request's has been checked for its size.
  if (!hidden || hidden->size() < 16 || hidden->size() > kMaxPasswordLen || hidden->size() % 16 != 0)
    return std::nullopt;
  // Each 16-byte block is XORed with MD5(secret + previous hidden block), the first with
  // MD5(secret + Request Authenticator). `prev` takes the hidden block, not the recovered text,
  // which is what hidePassword chained on.
  std::string out(hidden->size(), '\0');
  Authenticator ra = request.authenticator();
  std::string_view prev(reinterpret_cast<const char*>(ra.data()), ra.size());
  for (std::size_t i = 0; i + 16 <= hidden->size(); i += 16) {
    Digest b = md5({secret, prev});
    for (std::size_t k = 0; k < 16; ++k)
      out[i + k] = static_cast<char>(static_cast<std::uint8_t>((*hidden)[i + k]) ^ b[k]);
    prev = hidden->substr(i, 16);
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

AttributeWriter& AttributeWriter::add(std::uint8_t type, std::string_view value) {
  // The length byte also counts the two header bytes, so 253 + 2 = 255 is the most it can express.
  value = value.substr(0, 253);
  bytes_.push_back(static_cast<char>(type));
  bytes_.push_back(static_cast<char>(value.size() + 2));
  bytes_.append(value);
  return *this;
}

AttributeWriter& AttributeWriter::addUint32(std::uint8_t type, std::uint32_t v) {
  // High byte first: 3600 is written as 00 00 0E 10. Each cast keeps the low 8 bits of the shifted
  // value.
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  return add(type, std::string_view(b, 4));
}

AttributeWriter& AttributeWriter::addIPv4(std::uint8_t type, std::uint32_t address) { return addUint32(type, address); }

namespace {

// Header with the given authenticator field, then the attributes (a zeroed
// Message-Authenticator first when asked); returns the offset of that value or 0.
std::size_t assemble(std::string& out, Code code, std::uint8_t identifier, std::string_view auth,
                     const AttributeWriter& attrs, bool messageAuthenticator) {
  out.reserve(kHeaderLen + 18 + attrs.bytes().size());
  out.push_back(static_cast<char>(code));
  out.push_back(static_cast<char>(identifier));
  // Two bytes are held for the Length field, which writeLength fills once the final size is known.
  out.append(2, '\0');
  out.append(auth);
  std::size_t maOffset = 0;
  if (messageAuthenticator) {
    out.push_back(static_cast<char>(attr::MessageAuthenticator));
    out.push_back(18);
    // 22 for an empty `out`: 20 header bytes plus the attribute's type and length. A real offset
    // is therefore never 0, which leaves 0 free to mean that there is none.
    maOffset = out.size();
    out.append(kZeros16);
  }
  // Attribute bytes beyond the 4096-byte packet limit are not copied, so the Length field stays in
  // range.
  out.append(attrs.bytes().substr(0, kMaxPacketLen - out.size()));
  writeLength(out);
  return maOffset;
}

}  // namespace

std::string encodeReply(Code code, const Packet& request, const AttributeWriter& attrs, std::string_view secret,
                        bool messageAuthenticator) {
  std::string out;
  const std::string_view requestAuth = request.bytes().substr(4, 16);
  if (std::size_t ma = assemble(out, code, request.identifier(), requestAuth, attrs, messageAuthenticator))
    signMessage(out, ma, secret);
  // Comes after signMessage, which needs the request's authenticator still in the header; the
  // digest then replaces it there.
  Digest d = packetDigest(out, requestAuth, secret);
  std::memcpy(out.data() + 4, d.data(), d.size());
  return out;
}

std::string encodeRequest(Code code, std::uint8_t identifier, const Authenticator& authenticator,
                          const AttributeWriter& attrs, std::string_view secret, bool messageAuthenticator) {
  std::string out;
  const bool accounting = code != Code::AccessRequest;
  // For accounting the field starts as zeros, for both the Message-Authenticator and the digest
  // below; decodeRequest zeroes the same field when it checks.
  std::string_view auth =
      accounting ? kZeros16 : std::string_view(reinterpret_cast<const char*>(authenticator.data()), 16);
  std::size_t ma = assemble(out, code, identifier, auth, attrs, messageAuthenticator);
  if (ma) signMessage(out, ma, secret);
  if (accounting) {
    Digest d = packetDigest(out, kZeros16, secret);
    std::memcpy(out.data() + 4, d.data(), d.size());
  }
  return out;
}

std::string hidePassword(std::string_view password, std::string_view secret, const Authenticator& authenticator) {
  password = password.substr(0, kMaxPasswordLen);
  std::string padded(password);
  // Rounded up to whole blocks and never below one: 0 bytes become 16, 16 stay 16, 17 become 32.
  padded.resize(std::max<std::size_t>(16, (password.size() + 15) / 16 * 16), '\0');
  std::string out(padded.size(), '\0');
  std::string_view prev(reinterpret_cast<const char*>(authenticator.data()), 16);
  for (std::size_t i = 0; i < padded.size(); i += 16) {
    Digest b = md5({secret, prev});
    for (std::size_t k = 0; k < 16; ++k) out[i + k] = static_cast<char>(static_cast<std::uint8_t>(padded[i + k]) ^ b[k]);
    // `out` already has its full size, so this view into it stays valid while the next block is
    // written.
    prev = std::string_view(out).substr(i, 16);
  }
  return out;
}

Result<Code> checkResponse(std::string_view reply, std::uint8_t identifier, const Authenticator& requestAuthenticator,
                           std::string_view secret) {
  if (reply.size() < kHeaderLen) return fail("reply too short");
  const std::size_t length = readLength(reply);
  if (length < kHeaderLen || length > reply.size()) return fail("bad reply length");
  // Bytes past the Length field are dropped first, as they are not part of what the server signed.
  reply = reply.substr(0, length);
  if (static_cast<std::uint8_t>(reply[1]) != identifier) return fail("reply identifier mismatch");
  std::string_view ra(reinterpret_cast<const char*>(requestAuthenticator.data()), 16);
  Digest want = packetDigest(reply, ra, secret);
  if (!crypto::equalConstantTime(view(want), reply.substr(4, 16))) return fail("response authenticator mismatch");
  return static_cast<Code>(reply[0]);
}

}  // namespace zz::radius
