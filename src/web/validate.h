#pragma once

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

}  // namespace zz::web
