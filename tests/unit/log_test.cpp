/*
 * Checks the exact lines a Logger hands to its sink in JSON and text form, and its level filter.
 * Each test gives the logger a sink that stores lines in a vector, logs, and then parses or
 * compares what was stored.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "core/error.h"

namespace zz::log {
namespace {

struct Captured {
  std::vector<std::string> lines;
  // The sink keeps a pointer to this object, so a Captured must outlive its logger; the tests
  // declare it first.
  Logger::Sink sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(Logger, JsonLinesCarryTimeLevelMessageAndTypedAttributes) {
  Captured out;
  Logger logger(Logger::Format::Json, Level::Info, out.sink());
  logger.info("database connected", {{"path", "/opt/zovadido/data/zovadido.db"}, {"count", 3}, {"ok", true},
                                      {"ratio", 0.5}, {"error", Error("boom")}});
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0].back(), '\n');
  // The ordered type keeps the keys as written. A plain json object would sort them and hide where
  // "time" stands.
  auto j = nlohmann::ordered_json::parse(out.lines[0]);
  EXPECT_EQ(j.begin().key(), "time");
  EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")));
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["msg"], "database connected");
  EXPECT_EQ(j["path"], "/opt/zovadido/data/zovadido.db");
  EXPECT_EQ(j["count"], 3);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["ratio"], 0.5);
  EXPECT_EQ(j["error"], "boom");
}

TEST(Logger, TextLinesQuoteOnlyWhatNeedsIt) {
  Captured out;
  Logger logger(Logger::Format::Text, Level::Info, out.sink());
  logger.warn("exec failed (ignored)", {{"cmd", "nft"}, {"args", "delete table inet zovadido"}, {"empty", ""},
                                        {"eq", "a=b"}, {"n", -7}});
  ASSERT_EQ(out.lines.size(), 1u);
  std::string line = out.lines[0];
  EXPECT_TRUE(line.starts_with("time=")) << line;
  // The leading space and the final newline fix the order and the end of the line. Values with
  // spaces, an equals sign or nothing in them are quoted, while plain words and numbers stay bare.
  EXPECT_NE(line.find(R"x( level=WARN msg="exec failed (ignored)" cmd=nft args="delete table inet zovadido")x"
                      R"x( empty="" eq="a=b" n=-7)x" "\n"),
            std::string::npos)
      << line;
}

TEST(Logger, LevelFilterAndInvalidUtf8) {
  Captured out;
  Logger logger(Logger::Format::Json, Level::Info, out.sink());
  logger.debug("hidden");
  EXPECT_TRUE(out.lines.empty());
  logger.setLevel(Level::Debug);
  logger.debug("shown", {{"raw", std::string("\xff\xfe", 2)}});
  ASSERT_EQ(out.lines.size(), 1u);
  // The parser rejects invalid UTF-8, so a successful parse shows that the two raw bytes did not
  // reach the line unchanged.
  EXPECT_EQ(nlohmann::json::parse(out.lines[0])["level"], "DEBUG");
}

// The line is byte for byte what serializing the record as one ordered JSON object gives:
// escapes, UTF-8 kept or replaced, number forms, and keys given twice.
TEST(Logger, JsonLinesAreExactlyTheObjectsDump) {
  struct Case {
    const char* name;
    std::string msg;
    std::vector<Attr> attrs;
  };
  const Case cases[] = {
      {"plain", "radius: access-accept", {{"username", "user00001"}, {"ip", "10.0.0.5"}, {"remainingSecs", 3600}}},
      {"escapes", "say \"hi\"\n", {{"path", "C:\\x"}, {"ctl", std::string("a\x01\tb\x7f", 5)}, {"k\"ey", "v"}}},
      {"utf8", "caf\xc3\xa9", {{"ok", "\xe2\x82\xb1 100"}, {"bad", std::string("x\xff\xc3", 3)}}},
      {"numbers", "n", {{"neg", -42}, {"big", std::uint64_t{18446744073709551615u}}, {"d", 1.5}, {"tiny", 1e-7},
                        {"t", true}, {"f", false}, {"empty", ""}}},
      {"repeats", "m", {{"a", 1}, {"b", 2}, {"a", "again"}, {"msg", "shadow"}, {"level", 3}}},
      {"no attrs", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured out;
    Logger logger(Logger::Format::Json, Level::Info, out.sink());
    logger.log(Level::Warn, c.msg, c.attrs);
    ASSERT_EQ(out.lines.size(), 1u);
    // The time differs on each run, so it is taken from the line itself.
    const auto time = nlohmann::json::parse(out.lines[0])["time"].get<std::string>();
    nlohmann::ordered_json want;
    want["time"] = time;
    want["level"] = "WARN";
    want["msg"] = c.msg;
    // Assigning to an existing key replaces its value but keeps its place. The "repeats" case thus
    // gives level 3, msg "shadow", a "again" and b 2, in that order after the time.
    for (const auto& a : c.attrs) std::visit([&](const auto& x) { want[a.key] = x; }, a.value);
    // Compact output, with non-ASCII text left as it is and invalid bytes replaced instead of
    // throwing.
    EXPECT_EQ(out.lines[0], want.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }
}

}  // namespace
}  // namespace zz::log
