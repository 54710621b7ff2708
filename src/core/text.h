#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

// Small text and file helpers shared by every subsystem.
namespace zz::text {

// An errno value in the lower-case wording of this system's messages ("no such file or directory").
std::string errnoText(int err);

// Double-quoted with backslash escapes for quotes, backslashes and control characters, so a
// bad value shows in an error exactly as it came in.
std::string quote(std::string_view s);

// Lines split at '\n'; a final line feed does not add an empty line.
std::vector<std::string_view> splitLines(std::string_view s);
// Words split at white space.
std::vector<std::string_view> fields(std::string_view s);
std::string_view trimSpace(std::string_view s);
std::string toLower(std::string s);

// The whole file; failures read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> readFile(const std::string& path);

// A JSON string exactly as nlohmann's dump writes it (UTF-8 kept, invalid bytes replaced by
// U+FFFD), appended to out. Printable ASCII without quotes or backslashes is copied as it is.
void appendJSONString(std::string& out, std::string_view s);

// A whole decimal integer with an optional sign ("+5", "-3"); nothing else around it.
std::optional<std::int64_t> parseInt(std::string_view s);

}  // namespace zz::text
