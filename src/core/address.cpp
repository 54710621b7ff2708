/*
 * Parses IPv4 addresses, address ranges and MAC addresses from text and prints them back. The IPv4
 * parsers share parseQuad, which splits on dots and hands each part to parseNumber, the routine
 * that also reads a prefix length. A block keeps its address as written; its lowest and highest
 * addresses are worked out through hostMask when asked for.
 */
#include "core/address.h"

#include <cstdio>

#include "core/text.h"

namespace zz::net {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Plain decimal of 1-3 digits without a leading zero, at most `max`.
bool parseNumber(std::string_view s, unsigned max, unsigned& value) {
  // At most three digits keep the value below 1000, so it cannot overflow before it is compared
  // with max.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  value = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= max;
}

bool parseQuad(std::string_view s, Ipv4& out) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = s.find('.');
    // The first three parts need a dot after them and the last must have none, so "1.2.3" and
    // "1.2.3.4.5" both fail here.
    if ((i < 3) != (dot != std::string_view::npos)) return false;
    unsigned part;
    if (!parseNumber(s.substr(0, dot), 255, part)) return false;
    v = v << 8 | part;
    if (i < 3) s.remove_prefix(dot + 1);
  }
  out = Ipv4(v);
  return true;
}

// Ones in the host part: prefix 24 gives 0x000000ff. Shifting a 32-bit value by 32 is undefined,
// so that prefix is handled apart.
std::uint32_t hostMask(int prefix) { return prefix >= 32 ? 0 : 0xffffffffu >> prefix; }

Error invalid(std::string_view what, std::string_view text) {
  return Error("invalid " + std::string(what) + " " + text::quote(text));
}

}  // namespace

Result<Ipv4> Ipv4::parse(std::string_view text) {
  Ipv4 a;
  if (!parseQuad(text, a)) return fail(invalid("IPv4 address", text));
  return a;
}

std::string Ipv4::str() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", value_ >> 24, value_ >> 16 & 0xff, value_ >> 8 & 0xff, value_ & 0xff);
  return buf;
}

Result<Ipv4Range> Ipv4Range::parseCidr(std::string_view text) {
  std::size_t slash = text.find('/');
  Ipv4 a;
  unsigned len;
  if (slash == std::string_view::npos || !parseQuad(text.substr(0, slash), a) ||
      !parseNumber(text.substr(slash + 1), 32, len))
    return fail(invalid("subnet", text));
  return Ipv4Range(Form::Cidr, a, a, static_cast<int>(len));
}

Result<Ipv4Range> Ipv4Range::parse(std::string_view text) {
  Ipv4 a, b;
  // A dash settles the form: if either end fails to parse, the other forms are not tried.
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    if (parseQuad(text.substr(0, dash), a) && parseQuad(text.substr(dash + 1), b))
      return Ipv4Range(Form::Span, a, b, 32);
  } else if (parseQuad(text, a)) {
    return single(a);
  } else if (auto block = parseCidr(text)) {
    return *block;
  }
  return fail(invalid("IPv4 address or range", text));
}

Ipv4 Ipv4Range::first() const {
  if (form_ == Form::Cidr) return Ipv4(a_.value() & ~hostMask(prefix_));
  return a_;
}

Ipv4 Ipv4Range::last() const {
  switch (form_) {
    case Form::Cidr: return Ipv4(a_.value() | hostMask(prefix_));
    case Form::Span: return b_;
    case Form::Single: break;
  }
  return a_;
}

std::string Ipv4Range::str() const {
  switch (form_) {
    case Form::Cidr: return a_.str() + "/" + std::to_string(prefix_);
    case Form::Span: return a_.str() + "-" + b_.str();
    case Form::Single: break;
  }
  return a_.str();
}

Result<Mac> Mac::parse(std::string_view text) {
  std::string_view s = text::trimSpace(text);
  Mac m;
  // Six pairs and five separators make 17 characters, so the indexes below stay inside the text.
  bool ok = s.size() == 17;
  for (std::size_t i = 0; ok && i < 6; ++i) {
    int hi = hexValue(s[i * 3]), lo = hexValue(s[i * 3 + 1]);
    // hexValue gives -1 for anything but a hex digit; the byte stored next is then meaningless,
    // but m is not returned.
    ok = hi >= 0 && lo >= 0 && (i == 5 || s[i * 3 + 2] == ':' || s[i * 3 + 2] == '-');
    m.bytes_[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (!ok) return fail(invalid("MAC address", text));
  return m;
}

std::string Mac::str() const {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", bytes_[0], bytes_[1], bytes_[2], bytes_[3],
                bytes_[4], bytes_[5]);
  return buf;
}

std::string Mac::lower() const { return text::toLower(str()); }

}  // namespace zz::net
