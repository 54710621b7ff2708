/*
 * Checks one setting at a time and answers with an empty success or with an error text ready to
 * show, quoting the refused value in many cases. The checks keep no state and can run in any
 * order. Most look only at the text itself; the time zone check also reads the file system, then
 * falls back on a list compiled into the program. Small character tests at the top are shared
 * between the checks.
 */
#include "web/validate.h"

#include <arpa/inet.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "core/address.h"
#include "core/ip_prefix.h"
#include "core/text.h"

namespace zz::web {
namespace {

constexpr std::size_t kMaxInterfaceName = 15;
constexpr std::size_t kMaxSSIDBytes = 32;
constexpr std::size_t kMinPassphrase = 8, kMaxPassphrase = 63;
// Longer than any name of the database ("America/Argentina/ComodRivadavia" has 32).
constexpr std::size_t kMaxZoneName = 64;

// "\nName\n...\n", from the build machine's zone database.
constexpr std::string_view kBuiltInZones =
#include "web/zone_names.inc"
    ;

bool isInterfaceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The loop variable is unsigned because a plain char may be signed: a byte such as 0xC3 would then
// be negative and fail the wrong comparison.
bool isPrintableASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Letters, digits, '_', '+' and '-' in '/'-separated parts, none empty: no way out of the
// zone directory ("..", a leading '/') and nothing a file name could hide.
bool isZoneName(std::string_view s) {
  if (s.empty() || s.size() > kMaxZoneName || s.front() == '/' || s.back() == '/' || s.find("//") != std::string_view::npos)
    return false;
  for (char c : s)
    if (!isInterfaceChar(c) && c != '/' && c != '+') return false;
  return true;
}

// The regular-file test matters because a region such as "America" is a well-formed name but a
// directory. stat follows symbolic links, so a zone that links to another still counts. A file
// shorter than four bytes fails the read and is refused.
bool isCompiledZone(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == "TZif";
}

}  // namespace

Result<> validateInterface(std::string_view label, std::string_view value) {
  if (value.empty()) return {};
  bool ok = value.size() <= kMaxInterfaceName;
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
  // Only text that is not IPv4 gets here. inet_pton returns 1 for a valid address and 0 for a
  // malformed one, hence the comparison with 1.
  if (s.find('\0') == std::string::npos && ::inet_pton(AF_INET6, s.c_str(), buf) == 1) return {};
  return fail(std::string(label) + ": invalid IP address " + text::quote(value));
}

Result<> validateSSID(std::string_view value) {
  if (value.size() > kMaxSSIDBytes) return fail("SSID must be at most 32 characters");
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7e) return fail("SSID contains non-printable or non-ASCII character");
  return {};
}

}  // namespace zz::web

namespace zz::web {

Result<> validateNetmask(std::string_view label, std::string_view value) {
  if (value.empty() || net::netmaskLength(value)) return {};
  return fail(std::string(label) + ": invalid netmask " + text::quote(value) +
              " (must be contiguous, such as 255.255.255.0)");
}

// Walks the list one separator at a time and stops at the first bad item, so the error names that
// item and not the whole list.
Result<> validateDNS(std::string_view label, std::string_view value) {
  if (value.empty()) return {};
  bool any = false;
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t end = value.find_first_of(", \t", i);
    const std::string_view item = value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (!item.empty()) {
      if (!net::Ipv4::parse(item)) return fail(std::string(label) + ": invalid DNS server " + text::quote(item));
      any = true;
    }
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  // Reached without an address when the value holds separators alone, such as ", ". It is not
  // empty, so it does not count as "leave as it is".
  if (!any) return fail(std::string(label) + ": invalid DNS server " + text::quote(value));
  return {};
}

Result<> validatePassphrase(std::string_view label, std::string_view value) {
  if (value.empty()) return {};
  if (value.size() >= kMinPassphrase && value.size() <= kMaxPassphrase && isPrintableASCII(value)) return {};
  return fail(std::string(label) + ": must be 8 to 63 printable ASCII characters");
}

Result<> validateChoice(std::string_view label, std::string_view value, std::initializer_list<std::string_view> allowed) {
  if (value.empty()) return {};
  std::string list;
  std::size_t k = 0;
  for (auto a : allowed) {
    if (a == value) return {};
    // The separator is chosen before each item but the first: with three choices, k = 1 adds a
    // comma and k = 2, the last, adds "or", giving "a", "b" or "c".
    if (k > 0) list += k + 1 == allowed.size() ? " or " : ", ";
    list += text::quote(a);
    ++k;
  }
  return fail(std::string(label) + ": invalid value " + text::quote(value) + " (must be " + list + ")");
}

Result<> validateText(std::string_view label, std::string_view value, std::size_t maxChars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    // The control characters U+0080 to U+009F take two bytes in UTF-8, 0xC2 and then 0x80 to 0x9F.
    // U+0085 is C2 85 and is refused; the no-break space, C2 A0, passes.
    const bool c1 = c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(value[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7f || c1) return fail(std::string(label) + ": must not contain control characters");
    // Continuation bytes have the form 10xxxxxx and are not counted, so "é" (C3 A9) is one
    // character against the limit, not two.
    if ((c & 0xC0) != 0x80) ++chars;
  }
  if (chars > maxChars) return fail(std::string(label) + ": at most " + std::to_string(maxChars) + " characters");
  return {};
}

bool isBuiltInZone(std::string_view name) {
  // A newline in the name would let two neighbouring entries match as one, since the search below
  // relies on newlines to mark whole names.
  if (name.empty() || name.find('\n') != std::string_view::npos) return false;
  return kBuiltInZones.find("\n" + std::string(name) + "\n") != std::string_view::npos;
}

Result<> validateTimezone(std::string_view label, std::string_view value, const std::string& zoneinfoDir) {
  if (value.empty()) return {};
  // The name test must come first: it keeps the joined path below zoneinfoDir. The built-in list
  // is searched only when no compiled file is found.
  if (isZoneName(value) && (isCompiledZone(zoneinfoDir + "/" + std::string(value)) || isBuiltInZone(value))) return {};
  return fail(std::string(label) + ": unknown time zone " + text::quote(value));
}

}  // namespace zz::web
