#pragma once

// Reading nft listings and writing set elements; shared by the firewall's source files.

#include <string>
#include <string_view>

#include "core/text.h"

namespace zz::traffic::nft {

// A set element or brace group as one argument: "{ 10.0.0.23 }".
inline std::string brace(std::string_view value) { return "{ " + std::string(value) + " }"; }

// A comment or quoted name as one argument: "\"dmz\"".
inline std::string quoted(std::string_view value) { return "\"" + std::string(value) + "\""; }

inline bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Whether one of the line's blank-separated words is exactly `word`, so 10.0.0.1 never picks
// up the rules of 10.0.0.10.
inline bool hasWord(std::string_view line, std::string_view word) {
  for (auto w : text::fields(line))
    if (w == word) return true;
  return false;
}

// The text after `marker` up to the line's end, trimmed, when it is a rule handle (all
// digits); "" otherwise. The last marker on the line counts, so a comment cannot fake one.
inline std::string_view handleAfter(std::string_view line, std::string_view marker) {
  std::size_t at = line.rfind(marker);
  if (at == std::string_view::npos) return {};
  std::string_view h = text::trimSpace(line.substr(at + marker.size()));
  return allDigits(h) ? h : std::string_view{};
}

// The rule handle of a listing line ("... # handle 12"), or "" when it has none.
inline std::string_view ruleHandle(std::string_view line) { return handleAfter(line, "# handle "); }

}  // namespace zz::traffic::nft
