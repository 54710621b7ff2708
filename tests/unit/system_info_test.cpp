/*
 * Checks two parsers for memory figures: one turns a size in kB into a number and gives 0 for text
 * it cannot use, the other splits lines into keys and values.
 */
#include "host/system_info.h"

#include <gtest/gtest.h>

namespace zz::host {
namespace {

TEST(SystemParse, ParseKB) {
  struct Case {
    const char* in;
    std::int64_t want;
  } cases[] = {
      {"2048000 kB", 2048000}, {"512 KB", 512}, {"  77 kB \n", 77}, {"123", 123},
      {"abc", 0},              {"", 0},         {"12 MB", 0},       {"1.5 kB", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseKB(c.in), c.want) << c.in;
}

TEST(SystemParse, ParseMemInfoSplitsAtFirstColonAndSkipsOtherLines) {
  // Spaces around key and value are trimmed, and a key with nothing after its colon still makes an
  // entry.
  auto m = parseMemInfo("MemTotal:  2048000 kB\nno colon here\n Weird : a:b \n\nEmpty:\n");
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["MemTotal"], "2048000 kB");
  EXPECT_EQ(m["Weird"], "a:b");
  EXPECT_EQ(m["Empty"], "");
}

}  // namespace
}  // namespace zz::host
