#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace zz::web {

inline constexpr int kDefaultPasswordCost = 10;

// A bcrypt hash ("$2b$10$..."). Like every bcrypt, only the first 72 bytes of the password
// count. Passwords with a NUL byte inside those 72 bytes are refused: the hash could not tell
// "abc\0x" from "abc".
Result<std::string> HashPassword(std::string_view password, int cost = kDefaultPasswordCost);

// Whether password matches a "$2a$", "$2b$" or "$2y$" hash; false for any other or malformed
// hash. The comparison takes the same time wherever the outputs differ.
bool CheckPassword(std::string_view password, std::string_view hash);

}  // namespace zz::web
