#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace zz {

// Names the calling thread after what it runs, as top -H and /proc/PID/task/*/comm show it
// (the kernel keeps 15 characters).
inline void nameThread(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace zz
