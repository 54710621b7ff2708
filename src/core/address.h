#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

// Address values parsed once where text comes in (requests, rows, files, command output);
// code that holds one never checks it again. Their texts go into nft and tc argument
// vectors as they are, so each parser accepts only what those tools read one way.
namespace zz::net {

// An IPv4 address. Text form: dotted quad, each part 0-255 in plain decimal without
// leading zeros (nft reads "010" as octal).
class Ipv4 {
 public:
  constexpr Ipv4() = default;
  constexpr explicit Ipv4(std::uint32_t value) : value_(value) {}

  // Error: `invalid IPv4 address "<text>"`.
  static Result<Ipv4> parse(std::string_view text);

  constexpr std::uint32_t value() const { return value_; }
  std::string str() const;

  constexpr auto operator<=>(const Ipv4&) const = default;

 private:
  std::uint32_t value_ = 0;
};

// What an nft interval set takes as one element: a single address, a block "a.b.c.d/n" or a
// range "a.b.c.d-e.f.g.h". str() gives the form it was parsed from (the address of a block
// is kept as written, host bits included).
class Ipv4Range {
 public:
  enum class Form { Single, Cidr, Span };

  // Any of the three forms. Error: `invalid IPv4 address or range "<text>"`.
  static Result<Ipv4Range> parse(std::string_view text);
  // A block only. Error: `invalid subnet "<text>"`.
  static Result<Ipv4Range> parseCidr(std::string_view text);

  static Ipv4Range single(Ipv4 a) { return Ipv4Range(Form::Single, a, a, 32); }

  Form form() const { return form_; }
  // Lowest and highest address covered (for a block, with the host bits cleared and set).
  Ipv4 first() const;
  Ipv4 last() const;
  // Prefix length of a block; 32 for a single address.
  int prefix() const { return prefix_; }
  bool contains(Ipv4 a) const { return first() <= a && a <= last(); }
  std::string str() const;

  bool operator==(const Ipv4Range&) const = default;

 private:
  Ipv4Range(Form form, Ipv4 a, Ipv4 b, int prefix) : form_(form), a_(a), b_(b), prefix_(prefix) {}

  Form form_ = Form::Single;
  Ipv4 a_, b_;  // b_ only for Span
  int prefix_ = 32;
};

// A MAC address. Text form: six pairs of hex digits, each of the first five followed by ':'
// or '-' (mixed is fine); blanks around it are ignored.
class Mac {
 public:
  // Error: `invalid MAC address "<text>"`, with the text as given.
  static Result<Mac> parse(std::string_view text);

  // Canonical: upper-case hex with ':' (AA:BB:CC:DD:EE:FF), the key of clients and sessions.
  std::string str() const;
  // Lower case with ':', as the firewall keeps MACs in its sets.
  std::string lower() const;

  auto operator<=>(const Mac&) const = default;

 private:
  std::array<std::uint8_t, 6> bytes_{};
};

}  // namespace zz::net
