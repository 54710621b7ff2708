#include "remote/tunnel_assignment.h"

#include <cctype>

#include "core/text.h"

namespace zz::remote {
namespace {


bool isBase64Char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; }

// RFC 1123 host name: labels of letters, digits and '-', never starting or ending with '-'.
bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.back() == '.') host.remove_suffix(1);
  std::size_t start = 0;
  // The bound is <= so that an empty last label is still looked at: "a.." has lost one dot above,
  // start reaches 2, the size of "a.", and the empty label is refused.
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    start = dot + 1;
  }
  return true;
}

bool isBracketedIPv6(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  std::string_view inner = host.substr(1, host.size() - 2);
  if (inner.find(':') == std::string_view::npos) return false;
  for (char c : inner)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  return true;
}

}  // namespace

bool IsWireGuardKey(std::string_view text) {
  // 32 bytes are 43 characters of data and one '='; the last data character carries only
  // four bits, so its two low bits must be clear.
  if (text.size() != 44 || text[43] != '=') return false;
  for (std::size_t i = 0; i < 43; ++i)
    if (!isBase64Char(text[i])) return false;
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The loop above has ruled out characters missing from the alphabet, so find gives an index from
  // 0 to 63. 'E' at 4 passes; 'B' at 1 has a low bit set and is refused.
  return (kAlphabet.find(text[42]) & 3) == 0;
}

bool IsHostPort(std::string_view text) {
  // The last colon splits host from port, so the colons of an IPv6 address stay in the host:
  // "[fd00::1]:51820" gives "[fd00::1]" and "51820".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  if (auto n = text::parseInt(port); !n || *n < 1 || *n > 65535) return false;
  if (host.starts_with('[')) return isBracketedIPv6(host);
  return net::Ipv4::parse(host).has_value() || isHostName(host);
}

std::string TunnelAssignment::interfaceAddress() const {
  if (address.find('/') != std::string::npos) return address;
  return address + "/" + std::to_string(net::Ipv4Range::parseCidr(kTunnelNetwork).value().prefix());
}

Result<TunnelAssignment> TunnelAssignment::parse(std::string_view address, std::string_view endpoint,
                                                 std::string_view serverKey) {
  // One host of the tunnel network, with the network's own prefix if any: an address
  // elsewhere, or a wider block, would route other traffic into the tunnel.
  const auto network = net::Ipv4Range::parseCidr(kTunnelNetwork).value();
  const auto slash = address.find('/');
  auto host = net::Ipv4::parse(address.substr(0, slash));
  bool addressOK = host && network.contains(*host) && *host != network.first() && *host != network.last();
  if (slash != std::string_view::npos)
    addressOK = addressOK && address.substr(slash + 1) == std::to_string(network.prefix());
  if (!addressOK) return fail("invalid tunnel address " + text::quote(address));
  if (!IsHostPort(endpoint)) return fail("invalid server endpoint " + text::quote(endpoint));
  if (!IsWireGuardKey(serverKey)) return fail("invalid server public key " + text::quote(serverKey));
  return TunnelAssignment{std::string(address), std::string(endpoint), std::string(serverKey)};
}

Result<> TunnelAssignment::checkClearOf(const std::vector<traffic::LocalNetwork>& inUse) const {
  const auto network = net::Ipv4Range::parseCidr(kTunnelNetwork).value();
  for (const auto& n : inUse)
    if (traffic::rangesOverlap(network, n.range))
      return fail("invalid tunnel address " + text::quote(address) + ": " + network.str() + " overlaps the " + n.name +
                  " (" + n.range.str() + ")");
  return {};
}

}  // namespace zz::remote
