#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

// The BER subset of community-based SNMP (v1/v2c) requests and responses.
//
// Error policy: everything decoded here comes from the network. A decoder never reads past
// the bytes it was given, a length that claims more than remains is an error (never a
// truncation), and nothing recurses, so no input can exhaust the stack. Encoding cannot fail.
namespace zz::snmp {

using Bytes = std::span<const std::uint8_t>;
using Oid = std::vector<std::int64_t>;

// Value tags.
inline constexpr std::uint8_t kTagInteger = 0x02;
inline constexpr std::uint8_t kTagOctetString = 0x04;
inline constexpr std::uint8_t kTagNull = 0x05;
inline constexpr std::uint8_t kTagOid = 0x06;
inline constexpr std::uint8_t kTagSequence = 0x30;
inline constexpr std::uint8_t kTagIpAddress = 0x40;
inline constexpr std::uint8_t kTagCounter32 = 0x41;
inline constexpr std::uint8_t kTagGauge32 = 0x42;
inline constexpr std::uint8_t kTagTimeTicks = 0x43;
inline constexpr std::uint8_t kTagCounter64 = 0x46;
inline constexpr std::uint8_t kTagNoSuchObject = 0x80;
inline constexpr std::uint8_t kTagNoSuchInstance = 0x81;
inline constexpr std::uint8_t kTagEndOfMibView = 0x82;

// PDU types as decoded (the low bits of the context tag).
inline constexpr int kPduGet = 0;
inline constexpr int kPduGetNext = 1;
inline constexpr int kPduResponse = 2;
inline constexpr int kPduGetBulk = 5;

// The value a binding carries: nothing, a signed or unsigned integer, bytes, or OID arcs.
using Value = std::variant<std::monostate, std::int64_t, std::uint64_t, std::string, Oid>;

struct VarBind {
  Oid oid;
  std::uint8_t valueTag = 0;
  Value value;
};

struct Message {
  std::int64_t version = 0;  // 0 = v1, 1 = v2c, as received
  std::string community;
  int pduType = 0;
  std::int64_t requestID = 0;
  std::int64_t errorStatus = 0;
  std::int64_t errorIndex = 0;
  std::int64_t nonRepeaters = 0;  // the same field as errorStatus
  std::int64_t maxReps = 0;       // the same field as errorIndex
  std::vector<VarBind> varBinds;
  // The binding list held bytes past the last binding that decoded.
  bool bindingsCut = false;
};

struct TLV {
  std::uint8_t tag = 0;
  Bytes content;
  std::size_t total = 0;  // tag, length and content
};

struct Length {
  std::uint64_t length = 0;
  std::size_t size = 0;  // length bytes
};

template <typename T>
struct Decoded {
  T value;
  Bytes rest;
};

Result<Length> berDecodeLength(Bytes data);
Result<TLV> berDecodeTLVFull(Bytes data);
Result<TLV> berDecodeTag(Bytes data);  // the same; `total` is not meant to be used
Result<Decoded<std::int64_t>> berDecodeInteger(Bytes data);
Result<Decoded<std::string>> berDecodeOctetString(Bytes data);
Result<Decoded<Oid>> berDecodeOID(Bytes data);

// Appends a definite length.
void berAppendLength(std::string& out, std::size_t length);
// The same encodings appended to `out`, without a string of their own.
void berAppendOID(std::string& out, const Oid& arcs);
void berAppendValue(std::string& out, std::uint8_t tag, const Value& value);
std::string berEncodeInteger(std::int64_t value);
std::string berEncodeOID(const Oid& arcs);
// A complete TLV of the tag; a value of the wrong kind encodes as the tag's zero, an unknown
// tag as NULL.
std::string berEncodeValue(std::uint8_t tag, const Value& value);

Result<Message> decodeSNMPMessage(Bytes data);
inline Result<Message> decodeSNMPMessage(std::string_view data) {
  return decodeSNMPMessage(Bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// The Response message. errorStatus/errorIndex are only set for v1 managers (noSuchName,
// tooBig); v2c errors travel as exception values in the bindings.
std::string encodeSNMPResponse(std::int64_t version, std::string_view community, std::int64_t requestID,
                               const std::vector<VarBind>& varBinds, std::int64_t errorStatus = 0,
                               std::int64_t errorIndex = 0);

// Wraps already encoded bindings (each a complete SEQUENCE) into a Response message.
std::string encodeSNMPResponseRaw(std::int64_t version, std::string_view community, std::int64_t requestID,
                                  std::string_view encodedBindings, std::int64_t errorStatus = 0,
                                  std::int64_t errorIndex = 0);

}  // namespace zz::snmp
