/*
 * Checks the parsing of form uploads: headerParams turns a header value into a lookup of
 * parameters, and formFile returns the content of one named file field. Bodies are put together
 * from part(), which uses the same boundary as kType, plus a closing delimiter added by the test.
 * A missing or malformed field must come back as nullopt, which is distinct from the empty string
 * that an empty file gives.
 */
#include "web/multipart.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zz::web::multipart {
namespace {

const std::string kType = "multipart/form-data; boundary=XyZ";

// Ends with the line break that belongs to the next delimiter, so formFile must return the content
// without it. The closing delimiter is left to the caller.
std::string part(const std::string& disposition, const std::string& content) {
  return "--XyZ\r\nContent-Disposition: " + disposition + "\r\n\r\n" + content + "\r\n";
}

TEST(Multipart, HeaderParams) {
  // The leading value is stored under the empty name in lower case, NAME is found as "name", and a
  // word without an equals sign is dropped.
  auto p = headerParams(R"(Form-Data; NAME="backup"; filename="a \"b\".tgz";flag; x = plain ; name="second")");
  EXPECT_EQ(p[""], "form-data");
  EXPECT_EQ(p["name"], "backup") << "the first occurrence wins";
  EXPECT_EQ(p["filename"], "a \"b\".tgz");
  EXPECT_EQ(p["x"], "plain");
  EXPECT_FALSE(p.contains("flag"));

  EXPECT_EQ(headerParams("")[""], "");
  EXPECT_EQ(headerParams(";;;=;")[""], "");
  EXPECT_EQ(headerParams(R"(a; b="unterminated)")["b"], "unterminated");
  // The input stops right after the backslash, so there is no next character to escape and the
  // backslash itself is kept.
  EXPECT_EQ(headerParams(R"(a; b="ends in backslash\)")["b"], "ends in backslash\\");
}

TEST(Multipart, FindsTheFileFieldAmongOthers) {
  // The line break inside the data and its final line feed are content; just the CRLF before the
  // closing delimiter is cut off.
  const std::string body = "preamble\r\n" + part(R"(form-data; name="note")", "hello") +
                           part(R"(form-data; name="backup"; filename="b.tgz")", "DATA\r\nwith lines\n") + "--XyZ--\r\n";
  EXPECT_EQ(formFile(kType, body, "backup"), "DATA\r\nwith lines\n");
  // Bare line feeds and a quoted boundary read the same.
  const std::string lf = "--b\nContent-Disposition: form-data; name=\"backup\"; filename=\"x\"\n\nabc\n--b--\n";
  EXPECT_EQ(formFile("multipart/form-data; boundary=\"b\"", lf, "backup"), "abc");
  // filename* counts as a file name too.
  const std::string star = part(R"(form-data; name="backup"; filename*=UTF-8''b.tgz)", "s") + "--XyZ--";
  EXPECT_EQ(formFile(kType, star, "backup"), "s");
  // An empty file is still a file.
  EXPECT_EQ(formFile(kType, part(R"(form-data; name="backup"; filename="e")", "") + "--XyZ--", "backup"), "");
}

TEST(Multipart, MalformedBodiesFindNothing) {
  const std::string file = R"(form-data; name="backup"; filename="b.tgz")";
  // The NUL row passes its length of 9, because a std::string built from the bare literal would
  // stop at the NUL and lose the line feed.
  struct Case {
    const char* what;
    std::string contentType;
    std::string body;
  } cases[] = {
      {"not multipart", "application/gzip", part(file, "x") + "--XyZ--"},
      {"other multipart kind", "multipart/mixed; boundary=XyZ", part(file, "x") + "--XyZ--"},
      {"no boundary", "multipart/form-data", part(file, "x") + "--XyZ--"},
      {"empty boundary", "multipart/form-data; boundary=", part(file, "x") + "--XyZ--"},
      {"empty body", kType, ""},
      {"boundary only", kType, "--XyZ"},
      {"closing delimiter only", kType, "--XyZ--\r\n"},
      {"other boundary", kType, "--Other\r\nContent-Disposition: " + file + "\r\n\r\nx\r\n--Other--"},
      {"no line break after delimiter", kType, "--XyZContent-Disposition: " + file + "\r\n\r\nx\r\n--XyZ--"},
      {"headers never end", kType, "--XyZ\r\nContent-Disposition: " + file + "\r\n"},
      {"no closing delimiter", kType, "--XyZ\r\nContent-Disposition: " + file + "\r\n\r\nx"},
      {"no name", kType, part(R"(form-data; filename="b.tgz")", "x") + "--XyZ--"},
      {"plain field", kType, part(R"(form-data; name="backup")", "x") + "--XyZ--"},
      {"empty file name", kType, part(R"(form-data; name="backup"; filename="")", "x") + "--XyZ--"},
      {"not form-data", kType, part(R"(attachment; name="backup"; filename="b")", "x") + "--XyZ--"},
      {"other field", kType, part(R"(form-data; name="backupX"; filename="b")", "x") + "--XyZ--"},
      {"header without colon only", kType, "--XyZ\r\nnonsense\r\n\r\nx\r\n--XyZ--"},
      {"delimiter at the very end", kType, std::string("--XyZ\r\n\r\n\r\n--XyZ")},
      {"lone CR and NUL bytes", kType, std::string("--XyZ\r\r\0\n", 9)},
  };
  for (const auto& c : cases) EXPECT_EQ(formFile(c.contentType, c.body, "backup"), std::nullopt) << c.what;
}

// Every prefix of a good body is a malformed one; none may read past its end or throw.
TEST(Multipart, EveryTruncationIsSafe) {
  const std::string body = "pre\r\n" + part(R"(form-data; name="a")", "1") +
                           part(R"(form-data; name="backup"; filename="b")", "payload") + "--XyZ--\r\n";
  // Runs up to and including the full size, so the complete body is tried too.
  for (std::size_t n = 0; n <= body.size(); ++n) {
    std::string cut = body.substr(0, n);  // its own allocation, so a sanitizer sees overreads
    auto got = formFile(kType, cut, "backup");
    // A cut may find nothing, but a partial payload must not come out as if it were the file.
    if (got) EXPECT_EQ(*got, "payload") << n;
  }
}

}  // namespace
}  // namespace zz::web::multipart
