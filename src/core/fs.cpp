/*
 * Wraps POSIX file calls so that failures come back as an Error with operation, path and reason.
 * An AtomicFile goes through create, write and commit in that order, and commit calls finish
 * itself before renaming. A failed write, sync, close or rename goes through abandon, which
 * removes the temporary file and marks the object done, so later writes fail with EBADF and the
 * destructor has nothing left to do. cleanPath and isWithin work on the text alone, so symbolic
 * links are not resolved.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/text.h"

namespace zz::files {
namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + text::errnoText(err));
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Closing an empty Fd succeeds. fd_ is emptied before the call, so the destructor cannot close the
// same number again after the system has handed it to another file.
Result<> Fd::close(const std::string& path) {
  if (fd_ < 0) return {};
  // close(2) releases the descriptor even when it reports an error; never retry it.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return fail(sysError("close", path, errno));
  return {};
}

Result<> mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, ENOTDIR));
  }
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" has the parent "a"
  std::size_t slash = path.rfind('/', end - 1);
  // The recursion stops where there is no parent to make: at a bare relative name, or a name
  // directly under "/".
  if (slash != std::string::npos && slash > 0)
    if (auto r = mkdirAll(path.substr(0, slash), mode); !r) return r;
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because lstat below may overwrite errno.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, err));
  }
  return {};
}

AtomicFile::AtomicFile(std::string path, std::string tmp, Fd fd)
    : path_(std::move(path)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}

Result<AtomicFile> AtomicFile::create(std::string path, mode_t mode, Temp temp) {
  std::string tmp;
  Fd fd;
  if (temp == Temp::Suffix) {
    tmp = path + ".tmp";
    fd = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return fail(sysError("open", tmp, errno));
  } else {
    std::string dir = dirOf(path);
    std::string base = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
    tmp = dir + "/." + base + ".XXXXXX.tmp";
    // The 4 is the length of ".tmp", which mkostemps keeps while it replaces the X's in tmp
    // itself; afterwards tmp holds the real name.
    fd = Fd(::mkostemps(tmp.data(), 4, O_CLOEXEC));
    if (!fd) return fail(sysError("open", path, errno));
  }
  AtomicFile f(std::move(path), std::move(tmp), std::move(fd));
  // An older temporary file keeps its mode across O_TRUNC, and the umask trims the one
  // open() creates; set exactly what was asked.
  if (::fchmod(f.fd_.get(), mode) != 0) return fail(f.abandon(sysError("chmod", f.tmp_, errno)).error());
  return f;
}

AtomicFile::~AtomicFile() {
  if (done_ || tmp_.empty()) return;
  fd_.reset();
  ::unlink(tmp_.c_str());
}

// Always returns a failure. Callers build e first, while errno is still that of the failed call,
// since close and unlink here may change it.
Result<> AtomicFile::abandon(Error e) {
  fd_.reset();
  ::unlink(tmp_.c_str());
  done_ = true;
  return fail(std::move(e));
}

Result<> AtomicFile::write(std::string_view data) {
  if (done_ || !fd_) return fail(sysError("write", tmp_, EBADF));
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(sysError("write", tmp_, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<> AtomicFile::finish() {
  if (done_) return fail(sysError("sync", tmp_, EBADF));
  // No descriptor but not done means an earlier finish() succeeded, so commit() may follow it.
  if (!fd_) return {};
  if (::fsync(fd_.get()) != 0) return abandon(sysError("sync", tmp_, errno));
  if (auto r = fd_.close(tmp_); !r) return abandon(r.error());
  return {};
}

Result<> AtomicFile::commit() {
  if (auto r = finish(); !r) return r;
  if (::rename(tmp_.c_str(), path_.c_str()) != 0)
    return abandon(Error("rename " + tmp_ + " " + path_ + ": " + text::errnoText(errno)));
  // The temporary name is gone after the rename, so the destructor must not unlink it: by then it
  // could belong to another writer's file.
  done_ = true;
  // The rename reaches the disk only with its directory. Best effort: the new file is in
  // place either way, and a caller could do nothing better than it already has.
  Fd dir(::open(dirOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

Result<> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto f = AtomicFile::create(path, mode);
  if (!f) return fail(std::move(f.error()));
  if (auto r = f->write(data); !r) return r;
  return f->commit();
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // In "a/../../b" the first ".." removes "a"; the second finds nothing to remove and is kept,
      // giving "../b". With a leading "/" it is dropped instead, giving "/b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

bool isWithin(std::string_view base, std::string_view path) {
  const std::string b = cleanPath(base);
  const std::string p = cleanPath(path);
  if (p == b) return true;
  if (b == "/") return p.starts_with('/');
  // A relative base "." holds every relative path that does not climb out.
  if (b == ".") return !p.starts_with('/') && p != ".." && !p.starts_with("../");
  // The "/" check keeps "/a/bc" out of "/a/b", which it matches only as a text prefix.
  return p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/';
}

}  // namespace zz::files
