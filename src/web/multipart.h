#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// multipart/form-data, read straight from the request body. Pure functions: no state, no
// allocation of the parts themselves (the results point into the body).
namespace zz::web::multipart {

// The parameters of a header value such as `form-data; name="backup"; filename="b.tgz"`,
// names lower-cased, the first occurrence of a name winning; the value before the first ";"
// goes under "" (lower-cased too).
std::map<std::string, std::string> headerParams(std::string_view value);

// The content of the form's file field `field` (a part with that name and a non-empty
// filename), or nullopt when the body is not a readable multipart/form-data body of that
// content type or has no such file.
std::optional<std::string_view> formFile(std::string_view contentType, std::string_view body, std::string_view field);

}  // namespace zz::web::multipart
