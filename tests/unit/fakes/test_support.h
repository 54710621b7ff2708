#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace zz::test {

// Captures the default logger's lines for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Debug) {
    log::def().setLevel(level);
    log::def().setSink([this](std::string_view line) {
      std::scoped_lock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::def().setSink(log::Logger::stderrSink());
    log::def().setLevel(log::Level::Info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::scoped_lock lock(mu_);
    return lines_;
  }
  // The lines containing `text`.
  std::vector<std::string> matching(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  // Whether a line has this level and message.
  bool has(const std::string& level, const std::string& msg) const {
    for (auto& l : lines())
      if (l.find("level=" + level) != std::string::npos && l.find("msg=\"" + msg + "\"") != std::string::npos)
        return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zz_test.XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path / name).string(); }
  // Writes a file (bytes as given, parent directories made) and returns its path.
  std::string write(const std::string& name, const std::string& content, bool executable = false) const {
    std::string p = file(name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    if (executable) ::chmod(p.c_str(), 0755);
    return p;
  }

  std::filesystem::path path;
};

}  // namespace zz::test
