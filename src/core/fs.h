#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

// File-system helpers every layer shares: a descriptor owner, mkdir -p, whole-file
// replacement and lexical path cleaning. Errors read "<op> <path>: <reason>".
namespace zz::files {

// Owns one file descriptor and closes it when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now and reports what close(2) said (on some file systems that is where a failed
  // write shows up).
  Result<> close(const std::string& path);

 private:
  int fd_ = -1;
};

// Creates path and any missing parents with `mode`; an existing directory is fine.
Result<> mkdirAll(const std::string& path, mode_t mode);

// Replaces a file as a whole. The content goes to a temporary file beside the target, is
// synced, then renamed over the target, and the directory is synced, so readers (and a
// power cut) see either the old file or the new one, never a mix. Dropped before commit(),
// the temporary file is removed and the target stays as it was.
class AtomicFile {
 public:
  enum class Temp {
    Suffix,  // path + ".tmp": one writer at a time, under the owner's lock
    Unique,  // "." + name + ".XXXXXX.tmp" beside it, for writers that may run side by side
  };
  // Creates (or truncates) the temporary file with exactly `mode`.
  static Result<AtomicFile> create(std::string path, mode_t mode, Temp temp = Temp::Suffix);

  AtomicFile(AtomicFile&& o) noexcept
      : path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), fd_(std::move(o.fd_)), done_(std::exchange(o.done_, true)) {}
  AtomicFile& operator=(AtomicFile&&) noexcept = delete;
  ~AtomicFile();

  Result<> write(std::string_view data);
  // Syncs and closes the temporary file; commit() does this itself when it was not done.
  Result<> finish();
  // Renames the temporary file over the target, then syncs the directory.
  Result<> commit();

  const std::string& path() const { return path_; }
  const std::string& tempPath() const { return tmp_; }
  // The temporary file's descriptor, for writers that write through it themselves (an archive
  // writer); valid until finish().
  int fd() const { return fd_.get(); }

 private:
  AtomicFile(std::string path, std::string tmp, Fd fd);
  Result<> abandon(Error e);

  std::string path_;
  std::string tmp_;
  Fd fd_;
  bool done_ = false;  // committed or abandoned: nothing left to remove
};

// AtomicFile in one call (temporary name path + ".tmp").
Result<> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The shortest lexically equal path: repeated and trailing "/" and "." elements go, ".."
// removes the element before it, a rooted path never climbs above "/", and "" becomes ".".
std::string cleanPath(std::string_view path);
// Whether `path` is `base` or lies below it. Both are cleaned first.
bool isWithin(std::string_view base, std::string_view path);

}  // namespace zz::files
