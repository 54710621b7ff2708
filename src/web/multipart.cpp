/*
 * Finds an uploaded file inside a raw form body. formFile takes the boundary from the content
 * type, walks from delimiter to delimiter, reads each part's headers and returns the first content
 * whose field name fits and whose filename is not empty. headerParams parses both the content type
 * and each Content-Disposition. The result is a view into body, so it is valid only while the body
 * is kept unchanged.
 */
#include "web/multipart.h"

#include "core/text.h"

namespace zz::web::multipart {

std::map<std::string, std::string> headerParams(std::string_view value) {
  std::map<std::string, std::string> out;
  std::size_t i = value.find(';');
  // Without a ";" i is npos, so the whole value goes under "" and the loop is skipped.
  out[""] = text::toLower(std::string(text::trimSpace(value.substr(0, i))));
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find_first_of("=;", i);
    // A piece without "=" is skipped: i lands on the next ";" or on npos, which ends the loop.
    if (eq == std::string_view::npos || value[eq] == ';') {
      i = eq;
      continue;
    }
    std::string key = text::toLower(std::string(text::trimSpace(value.substr(i, eq - i))));
    i = eq + 1;
    std::string val;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote becomes part of the
        // value instead of ending it.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        val += value[i];
      }
      i = value.find(';', i);
    } else {
      std::size_t end = value.find(';', i);
      val = std::string(text::trimSpace(value.substr(i, end == std::string_view::npos ? end : end - i)));
      i = end;
    }
    if (!key.empty() && !out.contains(key)) out[key] = std::move(val);
  }
  return out;
}

std::optional<std::string_view> formFile(std::string_view contentType, std::string_view body,
                                              std::string_view field) {
  auto ct = headerParams(contentType);
  if (ct[""] != "multipart/form-data" || !ct.contains("boundary") || ct["boundary"].empty()) return std::nullopt;
  const std::string delim = "--" + ct["boundary"];

  // The first delimiter opens the body or a line after the preamble.
  std::size_t pos;
  if (body.starts_with(delim)) {
    pos = 0;
  } else {
    pos = body.find("\n" + delim);
    if (pos == std::string_view::npos) return std::nullopt;
    // Steps over the newline so that pos stands on the delimiter itself, as the loop's first line
    // expects.
    ++pos;
  }
  for (;;) {
    pos += delim.size();
    if (body.substr(pos).starts_with("--")) return std::nullopt;  // closing delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos).starts_with("\r\n")) pos += 2;
    else if (body.substr(pos).starts_with("\n")) pos += 1;
    else return std::nullopt;

    // Part headers, up to an empty line.
    std::string disposition;
    for (;;) {
      std::size_t eol = body.find('\n', pos);
      if (eol == std::string_view::npos) return std::nullopt;
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (text::toLower(std::string(text::trimSpace(line.substr(0, colon)))) == "content-disposition")
        disposition = std::string(text::trimSpace(line.substr(colon + 1)));
    }

    // The content runs to the line break before the next delimiter.
    std::size_t next = body.find("\n" + delim, pos);
    if (next == std::string_view::npos) return std::nullopt;
    // The line break before the delimiter is not content. The next > pos test covers an empty part
    // ending in a bare newline, where body[next - 1] would still belong to the headers.
    std::size_t end = next > pos && body[next - 1] == '\r' ? next - 1 : next;
    auto params = headerParams(disposition);
    bool hasFile = (params.contains("filename") && !params["filename"].empty()) ||
                   (params.contains("filename*") && !params["filename*"].empty());
    if (params[""] == "form-data" && params.contains("name") && params["name"] == field && hasFile)
      return body.substr(pos, end - pos);
    pos = next + 1;
  }
}

}  // namespace zz::web::multipart
