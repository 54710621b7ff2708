#pragma once

#include <optional>
#include <string>
#include <string_view>

// The one base64 codec (RFC 4648): the standard form with padding for keys and signatures,
// the URL form without padding for tokens.
namespace zz::base64 {

enum class Alphabet {
  Standard,  // "+/", padded with "=" to a multiple of four
  Url,       // "-_", never padded
};

std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::Standard);

// Accepts only the one canonical spelling of a value in that alphabet: no other alphabet, no
// white space, padding exactly where the form has it, unused bits zero. Empty text is empty.
std::optional<std::string> decode(std::string_view text, Alphabet alphabet = Alphabet::Standard);

}  // namespace zz::base64
