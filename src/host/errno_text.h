#pragma once

#include <string>
#include <system_error>

namespace zz::host {

// An errno value in the lower-case wording used inside this system's messages
// ("no such file or directory").
inline std::string errnoText(int err) {
  std::string s = std::error_code(err, std::generic_category()).message();
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace zz::host
