#include "app/app.h"

namespace zz::app {
int run() { return 0; }
}  // namespace zz::app
