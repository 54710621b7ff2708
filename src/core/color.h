#pragma once

#include <string_view>

namespace zz {

// Whether `s` is exactly one CSS colour: #rgb, #rgba, #rrggbb, #rrggbbaa, rgb()/rgba()/hsl()/
// hsla() with numeric arguments, or a named colour. Theme colours are placed raw inside a
// <style> block, where HTML escaping does not help, so nothing else may get there.
bool IsCSSColor(std::string_view s);

}  // namespace zz
