#pragma once

// Shared by the fuzz targets: silent logs, a scratch directory in memory, a reader of the
// fuzzer's bytes.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/log.h"

namespace zz::fuzz {

// Every message is still formatted (that is code fed with outside text too) but goes nowhere.
// ZZ_FUZZ_LOGS=1 keeps them on standard error, for looking at one input.
inline void quietLogs(log::Level from = log::Level::Debug) {
  if (std::getenv("ZZ_FUZZ_LOGS")) return;
  for (log::Logger* l : {&log::def(), &log::app()}) {
    l->setLevel(from);
    l->setSink([](std::string_view) {});
  }
}

// One directory per process, on tmpfs where there is one: the targets that write files write
// thousands a second. Removed when the process ends normally.
class Scratch {
 public:
  static const std::string& dir() {
    static Scratch s;
    return s.path_;
  }
  static std::string path(std::string_view name) { return dir() + "/" + std::string(name); }
  // An empty directory of that name below the scratch directory, whatever was there.
  static std::string fresh(std::string_view name) {
    const std::string p = path(name);
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    std::filesystem::create_directories(p, ec);
    return p;
  }

 private:
  Scratch() {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/zz-fuzz.XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      std::perror("fuzz: mkdtemp");
      std::abort();
    }
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path_;
};

// Takes the fuzzer's bytes from the front: a few choices first, the rest as data.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Up to the next `sep` (dropped), or everything left.
  std::string_view until(char sep) {
    std::size_t at = rest_.find(sep);
    std::string_view out = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return out;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// A broken promise of the code under test: libFuzzer keeps the input that led here.
[[noreturn]] inline void violated(const char* what) {
  std::fprintf(stderr, "fuzz: violated: %s\n", what);
  std::abort();
}

}  // namespace zz::fuzz
