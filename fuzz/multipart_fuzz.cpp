// multipart/form-data bodies as the restore upload reads them. The first byte picks the shape:
// a raw Content-Type line and body (split at the first newline), or a file's content that the
// target wraps in a well-formed form itself, which must come back unchanged.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "web/multipart.h"

namespace {

using namespace zz;
using web::multipart::formFile;
using web::multipart::headerParams;

void raw(std::string_view contentType, std::string_view body) {
  (void)headerParams(contentType);
  auto file = formFile(contentType, body, "backup");
  if (!file) return;
  // The content is a part of the body, never a copy or a view past it.
  if (file->data() < body.data() || file->data() + file->size() > body.data() + body.size())
    fuzz::violated("form file outside the body");
}

// A form with the file among other parts, in the spellings browsers and curl send.
void wrapped(std::uint8_t flags, std::string_view content) {
  std::string boundary = "----zzFormBoundary7MA4YWxkTrZu0gW";
  while (content.find(boundary) != std::string_view::npos) boundary += "x";
  const std::string eol = flags & 1 ? "\n" : "\r\n";
  const std::string quote = flags & 2 ? "" : "\"";
  std::string body;
  if (flags & 4) body += "preamble text" + eol;
  auto part = [&](const std::string& disposition, std::string_view value) {
    body += "--" + boundary + eol + "Content-Disposition: " + disposition + eol;
    if (flags & 8) body += "Content-Type: application/gzip" + eol;
    body += eol;
    body += value;
    body += eol;
  };
  if (flags & 16) part("form-data; name=" + quote + "note" + quote, "not the file");
  if (flags & 32) part("form-data; name=" + quote + "backup" + quote, "a field, not a file");
  part("form-data; name=" + quote + "backup" + quote + "; filename=" + quote + "b.tar.gz" + quote, content);
  body += "--" + boundary + "--" + eol;

  const std::string type = std::string(flags & 64 ? "Multipart/Form-Data" : "multipart/form-data") +
                           "; boundary=" + (flags & 128 ? "\"" + boundary + "\"" : boundary);
  auto file = formFile(type, body, "backup");
  // With bare line feeds, a content ending in "\r" cannot be told from a CRLF line end.
  const bool ambiguous = eol == "\n" && content.ends_with('\r');
  if (!file || (*file != content && !ambiguous)) fuzz::violated("wrapped file not found unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes in(data, size);
  const std::uint8_t shape = in.byte();
  if (shape % 2 == 0) {
    std::string_view type = in.until('\n');
    raw(type, in.rest());
  } else {
    wrapped(in.byte(), in.rest());
  }
  return 0;
}
