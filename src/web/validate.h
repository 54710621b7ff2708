#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

// Checks on operator-supplied network settings, shared by the setup wizard and the admin
// settings endpoints. Every rule lets the empty value pass: empty means "leave as it is".
namespace zz::web {

// Letters, digits, "_" and "-", 1 to 15 characters (the kernel's limit; no dots, so no VLAN
// sub-interface names).
Result<> validateInterface(std::string_view label, std::string_view value);
// An IPv4 or IPv6 address.
Result<> validateIP(std::string_view label, std::string_view value);
// At most 32 bytes of printable ASCII.
Result<> validateSSID(std::string_view value);

// A contiguous dotted IPv4 netmask of at least one bit, such as 255.255.255.0.
Result<> validateNetmask(std::string_view label, std::string_view value);
// One or more IPv4 addresses separated by commas or blanks (what the network script applies).
Result<> validateDNS(std::string_view label, std::string_view value);
// A WPA passphrase: 8 to 63 printable ASCII characters.
Result<> validatePassphrase(std::string_view label, std::string_view value);
// One of `allowed`.
Result<> validateChoice(std::string_view label, std::string_view value, std::initializer_list<std::string_view> allowed);
// At most `maxChars` characters of UTF-8 text without control characters.
Result<> validateText(std::string_view label, std::string_view value, std::size_t maxChars);

// The system's zone database: a time-zone name ("Asia/Manila", "UTC") whose file under
// `zoneinfoDir` is a compiled zone (it starts with "TZif"), or a name of the database this
// program was built with, for hosts that carry no zone files (OpenWrt without its zoneinfo
// packages).
inline constexpr const char* kZoneinfoDir = "/usr/share/zoneinfo";
Result<> validateTimezone(std::string_view label, std::string_view value, const std::string& zoneinfoDir = kZoneinfoDir);
// Whether the built-in list has the name (empty when the build machine had no zone database).
bool isBuiltInZone(std::string_view name);

}  // namespace zz::web
