// The colour check that keeps theme values inside the pages' <style> blocks.
#include "core/color.h"

#include <gtest/gtest.h>

namespace zz {
namespace {

TEST(ColorTest, AcceptsOnlyColourSyntax) {
  struct Case {
    const char* value;
    bool colour;
  } cases[] = {
      // hexadecimal: 3, 4, 6 or 8 digits, either case
      {"#fff", true}, {"#FfF8", true}, {"#6366f1", true}, {"#6366F1cc", true},
      {"#", false}, {"#ff", false}, {"#fffff", false}, {"#fffffff", false}, {"#fffffffff", false},
      {"#ggg", false}, {"6366f1", false}, {"#fff ", false}, {" #fff", false},
      // named colours, any case; keywords that are not colours
      {"red", true}, {"RebeccaPurple", true}, {"transparent", true}, {"lightgoldenrodyellow", true},
      {"inherit", false}, {"redd", false}, {"red ", false}, {"", false},
      // functions with numeric arguments, comma or space separated
      {"rgb(99, 102, 241)", true}, {"rgba(99,102,241,0.5)", true}, {"RGB(10%, 20%, 30%)", true},
      {"rgb(99 102 241)", true}, {"rgb(99 102 241 / 50%)", true}, {"rgba(  1 , 2 , 3 , .5 )", true},
      {"hsl(239, 84%, 67%)", true}, {"hsla(239deg, 84%, 67%, 0.25)", true}, {"hsl(-20 84% 67%)", true},
      {"rgb(1, 2)", false}, {"rgb(1, 2, 3, 4, 5)", false}, {"rgb(1 2 3 4)", false}, {"rgb(1, 2 3)", false},
      {"rgb(1 2 / 3)", false}, {"rgb(1, 2, 3 / 4)", false}, {"rgb(1,,2,3)", false}, {"rgb()", false},
      {"rgb(1, 2, 3", false}, {"rgb(1.2.3, 2, 3)", false}, {"rgb(., 2, 3)", false}, {"rgb(1px, 2, 3)", false},
      {"rgb(var(--x), 2, 3)", false}, {"rgb(1, 2, 3))", false}, {"rgb(1,2,3) red", false},
      {"lab(50% 40 59)", false}, {"url(x)", false}, {"expression(alert(1))", false},
      // what the fault looked like, and other ways out of a declaration or the block
      {"red;} body{display:none", false}, {"red; background:url(//x)", false}, {"#fff}", false},
      {"red</style><script>alert(1)</script>", false}, {"rgb(1,2,3);}", false}, {"red\n", false},
      {"rgb(1,2,3)/**/", false}, {"red\\3b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCSSColor(c.value), c.colour) << '"' << c.value << '"';
  EXPECT_FALSE(IsCSSColor(std::string_view("red\0;}", 6)));
  EXPECT_FALSE(IsCSSColor("rgb(" + std::string(100, '1') + ", 2, 3)"));
}

}  // namespace
}  // namespace zz
