/*
 * Checks how a request body is opened as JSON and read field by field, and how IDs are parsed from
 * text. A JsonBody starts out valid or not by the shape of the body, and a later read of the wrong
 * type can still spoil it. Callers therefore read their fields first and ask ok() afterwards.
 */
#include "web/json_body.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zz::web {
namespace {

Request withBody(std::string body) {
  Request req;
  req.body = std::move(body);
  return req;
}

TEST(JsonBody, BodyShapes) {
  struct Case {
    const char* body;
    bool ok;
  };
  const Case cases[] = {
      // an object, null and an empty object are bodies with fields (or none)
      {R"({"name":"x"})", true},
      {"null", true},
      {"{}", true},
      // anything else is not
      {"", false},
      {"[1]", false},
      {R"("text")", false},
      {"{broken", false},
  };
  for (const auto& c : cases) {
    JsonBody body(withBody(c.body));
    EXPECT_EQ(body.ok(), c.ok) << c.body;
  }

  Request tooLarge = withBody(R"({"name":"x"})");
  // The same text passes above, so the flag alone makes the body invalid.
  tooLarge.bodyTooLarge = true;
  EXPECT_FALSE(JsonBody(tooLarge).ok());
}

TEST(JsonBody, FieldsReadLikeATypedDecoder) {
  JsonBody body(withBody(R"({"name":"ann","on":true,"count":3,"whole":4.0,"rate":2.5,"gone":null})"));
  EXPECT_EQ(body.text("name"), "ann");
  EXPECT_EQ(body.flag("on"), true);
  EXPECT_EQ(body.integer("count"), 3);
  // 4.0 has no fraction and is accepted as an integer; 2.5 spoils the body in the next test.
  EXPECT_EQ(body.integer("whole"), 4);
  EXPECT_EQ(body.number("rate"), 2.5);
  EXPECT_EQ(body.number("count"), 3.0);
  // absent and null keys leave the field empty and the body valid
  EXPECT_EQ(body.text("missing"), std::nullopt);
  EXPECT_EQ(body.text("gone"), std::nullopt);
  // A null key counts as absent, although it is in the body.
  EXPECT_FALSE(body.has("gone"));
  EXPECT_TRUE(body.has("name"));
  EXPECT_TRUE(body.ok());
}

TEST(JsonBody, AFieldOfTheWrongTypeSpoilsTheBody) {
  struct Case {
    const char* body;
    std::function<void(JsonBody&)> read;
  };
  const Case cases[] = {
      {R"({"name":5})", [](JsonBody& b) { b.text("name"); }},
      {R"({"on":"yes"})", [](JsonBody& b) { b.flag("on"); }},
      {R"({"count":2.5})", [](JsonBody& b) { b.integer("count"); }},
      {R"({"count":"3"})", [](JsonBody& b) { b.integer("count"); }},
      {R"({"rate":true})", [](JsonBody& b) { b.number("rate"); }},
  };
  for (const auto& c : cases) {
    JsonBody body(withBody(c.body));
    // The value read is ignored; only its effect on ok() matters.
    c.read(body);
    EXPECT_FALSE(body.ok()) << c.body;
  }
}

TEST(ParseID, UnsignedDecimalOnly) {
  EXPECT_EQ(parseID("12"), 12u);
  EXPECT_EQ(parseID("0"), 0u);
  // The largest 64-bit value. One more is refused below instead of wrapping round to 0.
  EXPECT_EQ(parseID("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "-1", "1a", " 1", "+1", "18446744073709551616"})
    EXPECT_EQ(parseID(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace zz::web
