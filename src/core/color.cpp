/*
 * Decides whether a string is exactly one CSS colour in the forms accepted here. IsCSSColor tries
 * the hash form, then the name table, then the four function prefixes; the text between the
 * parentheses goes to isArgumentList, which cuts it into tokens and checks the values with
 * isNumber. Only the shape is checked, not the range, so "rgb(999, 0, 0)" passes.
 */
#include "core/color.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace zz {
namespace {

// The CSS named colours, plus "transparent".
constexpr std::array<std::string_view, 149> kNamed = {
    "aliceblue", "antiquewhite", "aqua", "aquamarine", "azure", "beige", "bisque", "black", "blanchedalmond",
    "blue", "blueviolet", "brown", "burlywood", "cadetblue", "chartreuse", "chocolate", "coral",
    "cornflowerblue", "cornsilk", "crimson", "cyan", "darkblue", "darkcyan", "darkgoldenrod", "darkgray",
    "darkgreen", "darkgrey", "darkkhaki", "darkmagenta", "darkolivegreen", "darkorange", "darkorchid",
    "darkred", "darksalmon", "darkseagreen", "darkslateblue", "darkslategray", "darkslategrey",
    "darkturquoise", "darkviolet", "deeppink", "deepskyblue", "dimgray", "dimgrey", "dodgerblue", "firebrick",
    "floralwhite", "forestgreen", "fuchsia", "gainsboro", "ghostwhite", "gold", "goldenrod", "gray", "green",
    "greenyellow", "grey", "honeydew", "hotpink", "indianred", "indigo", "ivory", "khaki", "lavender",
    "lavenderblush", "lawngreen", "lemonchiffon", "lightblue", "lightcoral", "lightcyan",
    "lightgoldenrodyellow", "lightgray", "lightgreen", "lightgrey", "lightpink", "lightsalmon",
    "lightseagreen", "lightskyblue", "lightslategray", "lightslategrey", "lightsteelblue", "lightyellow",
    "lime", "limegreen", "linen", "magenta", "maroon", "mediumaquamarine", "mediumblue", "mediumorchid",
    "mediumpurple", "mediumseagreen", "mediumslateblue", "mediumspringgreen", "mediumturquoise",
    "mediumvioletred", "midnightblue", "mintcream", "mistyrose", "moccasin", "navajowhite", "navy", "oldlace",
    "olive", "olivedrab", "orange", "orangered", "orchid", "palegoldenrod", "palegreen", "paleturquoise",
    "palevioletred", "papayawhip", "peachpuff", "peru", "pink", "plum", "powderblue", "purple",
    "rebeccapurple", "red", "rosybrown", "royalblue", "saddlebrown", "salmon", "sandybrown", "seagreen",
    "seashell", "sienna", "silver", "skyblue", "slateblue", "slategray", "slategrey", "snow", "springgreen",
    "steelblue", "tan", "teal", "thistle", "tomato", "turquoise", "violet", "wheat", "white", "whitesmoke",
    "yellow", "yellowgreen", "transparent"};

// Works on ASCII alone and does not depend on the locale, unlike std::tolower.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }
bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

// A number with an optional sign and fraction, then optionally "%" or "deg".
bool isNumber(std::string_view t) {
  // One unit at most is removed, so "50%%" fails in the loop at the percent sign that is left.
  if (t.ends_with('%')) t.remove_suffix(1);
  else if (t.size() > 3 && lowered(t.substr(t.size() - 3)) == "deg") t.remove_suffix(3);
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  bool digit = false, dot = false;
  for (char c : t) {
    if (isDigit(c)) digit = true;
    else if (c == '.' && !dot) dot = true;
    else return false;
  }
  // A digit is required, so "+", "." and "%" fail, while ".5" and "5." pass.
  return digit;
}

// "a, b, c[, d]" or "a b c[ / d]", every value a number.
bool isArgumentList(std::string_view in) {
  // The tokens are views into the input, with separators kept as tokens of their own: "1, 2, 3"
  // becomes "1", ",", "2", ",", "3".
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < in.size();) {
    if (isSpace(in[i])) {
      ++i;
    } else if (in[i] == ',' || in[i] == '/') {
      tokens.push_back(in.substr(i++, 1));
    } else {
      std::size_t j = i;
      while (j < in.size() && !isSpace(in[j]) && in[j] != ',' && in[j] != '/') ++j;
      if (!isNumber(in.substr(i, j - i))) return false;
      tokens.push_back(in.substr(i, j - i));
      i = j;
    }
  }
  auto is = [&](std::size_t i, std::string_view sep) { return tokens[i] == sep; };
  auto number = [&](std::size_t i) { return !is(i, ",") && !is(i, "/"); };
  if (tokens.size() > 1 && is(1, ",")) {  // commas between every value
    // Three values with two commas make 5 tokens, four values with three commas make 7. Numbers
    // must then stand at the even positions and commas at the odd ones.
    if (tokens.size() != 5 && tokens.size() != 7) return false;
    for (std::size_t i = 0; i < tokens.size(); ++i)
      if (i % 2 == 0 ? !number(i) : !is(i, ",")) return false;
    return true;
  }
  // Without commas, three values make 3 tokens and a slash with a fourth value makes 5; "1 2 3 4"
  // has 4 and fails.
  if (tokens.size() != 3 && tokens.size() != 5) return false;
  for (std::size_t i = 0; i < 3; ++i)
    if (!number(i)) return false;
  return tokens.size() == 3 || (is(3, "/") && number(4));
}

}  // namespace

bool IsCSSColor(std::string_view s) {
  // A leading '#' settles the matter: a bad hash form is refused without trying names or
  // functions.
  if (s.starts_with('#')) {
    auto digits = s.substr(1);
    return (digits.size() == 3 || digits.size() == 4 || digits.size() == 6 || digits.size() == 8) &&
           std::ranges::all_of(digits, isHex);
  }
  if (s.size() > 64) return false;  // longer than any name or sane function form
  std::string l = lowered(s);
  if (std::ranges::find(kNamed, l) != kNamed.end()) return true;
  // The parenthesis belongs to each prefix, so "rgba(" cannot be taken for "rgb(" and the order
  // does not matter. It also means that the closing ')' is a separate character, so the length
  // passed to substr cannot go below zero.
  for (std::string_view fn : {"rgba(", "rgb(", "hsla(", "hsl("}) {
    if (l.starts_with(fn) && l.ends_with(')'))
      return isArgumentList(std::string_view(l).substr(fn.size(), l.size() - fn.size() - 1));
  }
  return false;
}

}  // namespace zz
