#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

// RADIUS packets (RFC 2865, 2866; Message-Authenticator of RFC 3579) for the server side:
// requests are decoded and checked against the shared secret, replies are encoded with their
// Response Authenticator. Clients' halves (encodeRequest, checkResponse) serve the tests and
// the load generator.
namespace zz::radius {

inline constexpr std::size_t kHeaderLen = 20;
inline constexpr std::size_t kMaxPacketLen = 4096;
inline constexpr std::size_t kMaxPasswordLen = 128;

enum class Code : std::uint8_t {
  AccessRequest = 1,
  AccessAccept = 2,
  AccessReject = 3,
  AccountingRequest = 4,
  AccountingResponse = 5,
};

namespace attr {
inline constexpr std::uint8_t UserName = 1;
inline constexpr std::uint8_t UserPassword = 2;
inline constexpr std::uint8_t NASIPAddress = 4;
inline constexpr std::uint8_t NASPort = 5;
inline constexpr std::uint8_t FramedIPAddress = 8;
inline constexpr std::uint8_t SessionTimeout = 27;
inline constexpr std::uint8_t AcctStatusType = 40;
inline constexpr std::uint8_t AcctInputOctets = 42;
inline constexpr std::uint8_t AcctOutputOctets = 43;
inline constexpr std::uint8_t AcctSessionId = 44;
inline constexpr std::uint8_t AcctSessionTime = 46;
inline constexpr std::uint8_t AcctTerminateCause = 49;
inline constexpr std::uint8_t MessageAuthenticator = 80;
}  // namespace attr

using Authenticator = std::array<std::uint8_t, 16>;

// A request that passed every check of decodeRequest. Attribute values are views into the
// packet's own bytes.
class Packet {
 public:
  struct Attribute {
    std::uint8_t type;
    std::uint8_t length;   // of the value
    std::uint16_t offset;  // of the value in the packet
  };

  Code code() const { return static_cast<Code>(data_[0]); }
  std::uint8_t identifier() const { return static_cast<std::uint8_t>(data_[1]); }
  Authenticator authenticator() const;
  // The packet up to its Length field (padding after it is not kept).
  std::string_view bytes() const { return data_; }

  const std::vector<Attribute>& attributes() const { return attrs_; }
  std::string_view value(const Attribute& a) const { return std::string_view(data_).substr(a.offset, a.length); }
  // The first attribute of this type.
  std::optional<std::string_view> first(std::uint8_t type) const;
  // The first attribute of this type read as a 32-bit unsigned integer; nullopt when absent
  // or not 4 bytes long.
  std::optional<std::uint32_t> uint32(std::uint8_t type) const;
  // The first attribute of this type as a dotted address, when it is 4 bytes long; else "".
  std::string ipv4(std::uint8_t type) const;

 private:
  friend Result<Packet> decodeRequest(std::string_view datagram, std::string_view secret);
  std::string data_;
  std::vector<Attribute> attrs_;
};

// Decodes an Access-Request or Accounting-Request. Error policy: everything here comes from
// the network, so nothing is trusted and nothing throws; any fault (short or overlong packet,
// Length out of range, attribute length below 2 or past the end, another code, an
// Accounting-Request whose Request Authenticator does not match, a Message-Authenticator that
// is malformed, repeated or wrong, a User-Password that is not 16..128 bytes in steps of 16)
// is an error whose text is for a DEBUG line, and the caller drops the packet unanswered.
// Bytes past the Length field are padding (RFC 2865 §3) and ignored.
Result<Packet> decodeRequest(std::string_view datagram, std::string_view secret);

// The User-Password of an Access-Request, unhidden (RFC 2865 §5.2) and without its trailing
// NUL padding; nullopt when the request carries none (or one of a size no client sends).
std::optional<std::string> decodePassword(const Packet& request, std::string_view secret);

// Attributes of a packet being built, in order.
class AttributeWriter {
 public:
  // Values longer than 253 bytes are cut to 253.
  AttributeWriter& add(std::uint8_t type, std::string_view value);
  AttributeWriter& addUint32(std::uint8_t type, std::uint32_t value);
  // An address in host byte order (net::Ipv4::value()).
  AttributeWriter& addIPv4(std::uint8_t type, std::uint32_t address);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A reply to `request` with the same identifier and a Response Authenticator. With
// messageAuthenticator, a Message-Authenticator leads the attributes.
std::string encodeReply(Code code, const Packet& request, const AttributeWriter& attrs, std::string_view secret,
                        bool messageAuthenticator = false);

// Client side. An Access-Request takes the given Request Authenticator (random in real use);
// an Accounting-Request gets the one RFC 2866 computes, and `authenticator` is ignored.
std::string encodeRequest(Code code, std::uint8_t identifier, const Authenticator& authenticator,
                          const AttributeWriter& attrs, std::string_view secret, bool messageAuthenticator = false);
// The User-Password value that hides `password` (at most 128 bytes) for a request with this
// Request Authenticator.
std::string hidePassword(std::string_view password, std::string_view secret, const Authenticator& authenticator);
// Checks a reply's length, identifier and Response Authenticator against the request's
// authenticator; returns the reply's code.
Result<Code> checkResponse(std::string_view reply, std::uint8_t identifier, const Authenticator& requestAuthenticator,
                           std::string_view secret);

}  // namespace zz::radius
