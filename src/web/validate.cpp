/*
 * Checks network settings entered as text and returns either success or a message fit to show,
 * which for interfaces and addresses starts with the caller's label. An empty value passes each
 * check, so a caller that requires one must test for that itself.
 */
#include "web/validate.h"

#include <arpa/inet.h>

#include <string>

#include "core/address.h"
#include "core/text.h"

namespace zz::web {
namespace {

// Linux allows 16 bytes for an interface name, including the terminating NUL.
constexpr std::size_t kMaxInterfaceName = 15;
constexpr std::size_t kMaxSSIDBytes = 32;

bool isInterfaceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

Result<> validateInterface(std::string_view label, std::string_view value) {
  if (value.empty()) return {};
  bool ok = value.size() <= kMaxInterfaceName;
  // "br-lan" passes, while "eth0.10" fails because of the dot.
  for (char c : value) ok = ok && isInterfaceChar(c);
  if (ok) return {};
  return fail(std::string(label) + ": invalid interface name " + text::quote(value) +
              " (must be alphanumeric/dash/underscore, max 15 chars)");
}

Result<> validateIP(std::string_view label, std::string_view value) {
  if (value.empty()) return {};
  if (net::Ipv4::parse(value)) return {};
  std::string s(value);  // inet_pton needs the terminator; an embedded NUL must not cut it short
  unsigned char buf[16];
  if (s.find('\0') == std::string::npos && ::inet_pton(AF_INET6, s.c_str(), buf) == 1) return {};
  return fail(std::string(label) + ": invalid IP address " + text::quote(value));
}

Result<> validateSSID(std::string_view value) {
  if (value.size() > kMaxSSIDBytes) return fail("SSID must be at most 32 characters");
  // Space (0x20) is allowed. Only ASCII passes, so bytes and characters count the same in an
  // accepted SSID.
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7e) return fail("SSID contains non-printable or non-ASCII character");
  return {};
}

}  // namespace zz::web
