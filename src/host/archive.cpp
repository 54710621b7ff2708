/*
 * Packs directory trees into tar.gz streams and unpacks such archives below a destination
 * directory, using libarchive. Writing goes from addTree() through the recursive walk() to a
 * header and then the data for each file, and close() must come last to complete the stream. Both
 * extract functions open a reader and hand it to extractOpened(), which checks each entry's
 * limits, name and type before extractFile() writes it. Trouble with a single target is reported
 * through a callback and passed over, while a damaged or oversized archive ends the extraction.
 */
#include "host/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/fs.h"
#include "core/text.h"

namespace zz::host {
namespace {

std::string errnoMessage(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + text::errnoText(err);
}

// libarchive has no error string when it recorded no error, and there is no handle at all when
// allocation failed; the fallback covers both.
std::string archiveError(::archive* a, const char* fallback) {
  const char* s = a ? archive_error_string(a) : nullptr;
  return s ? s : fallback;
}

struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
struct ReaderFree {
  void operator()(::archive* a) const { archive_read_free(a); }
};

Result<> listDir(const std::string& path, std::vector<std::string>& out) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return fail(errnoMessage("open", path, errno));
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* d = ::readdir(dir)) {
    std::string_view n = d->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
    errno = 0;
  }
  // Saved first because closedir may change errno.
  int err = errno;
  ::closedir(dir);
  if (err) return fail(errnoMessage("readdirent", path, err));
  return {};
}

// What became of one file entry.
enum class FileOutcome { Written, Skipped, ArchiveFailed };

// Failures on the target's side go to onFailure and give Skipped, so the caller moves on to the
// next entry. A read error in the archive gives ArchiveFailed, since nothing after it can be
// relied on. On each early return after create(), dropping `out` removes the temporary file and
// leaves the old target in place.
FileOutcome extractFile(::archive* a, const std::string& target, const std::string& name, mode_t mode,
                        const ExtractOptions& options, std::string& archiveErr) {
  auto failed = [&](ExtractStep step, const Error& e) {
    if (options.onFailure) options.onFailure(step, name, e);
    return FileOutcome::Skipped;
  };
  if (auto r = files::mkdirAll(target.substr(0, target.rfind('/')), 0755); !r) return failed(ExtractStep::Mkdir, r.error());
  // A unique temporary name: the file's owner (the configuration, say) may be saving it.
  // Permission bits only: set-id bits from an uploaded archive are not honoured.
  auto out = files::AtomicFile::create(target, mode & 0777, files::AtomicFile::Temp::Unique);
  if (!out) return failed(ExtractStep::Create, out.error());

  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      archiveErr = archiveError(a, "read error");
      return FileOutcome::ArchiveFailed;
    }
    if (auto w = out->write(std::string_view(buf, static_cast<std::size_t>(n))); !w)
      return failed(ExtractStep::Write, w.error());
  }
  // commit() would finish the file itself, but calling finish() first lets a failed sync or close
  // count as Write and a failed rename as Create.
  if (auto r = out->finish(); !r) return failed(ExtractStep::Write, r.error());
  if (auto r = out->commit(); !r) return failed(ExtractStep::Create, r.error());
  return FileOutcome::Written;
}

}  // namespace

void TarGzWriter::Free::operator()(::archive* a) const { archive_write_free(a); }

Result<TarGzWriter> TarGzWriter::open(int fd) {
  std::unique_ptr<::archive, Free> a(archive_write_new());
  // The settings must be made before the archive is opened. One byte in the last block means no
  // padding after the compressed data. The descriptor stays the caller's to close.
  bool ok = a && archive_write_add_filter_gzip(a.get()) == ARCHIVE_OK &&
            archive_write_set_format_pax_restricted(a.get()) == ARCHIVE_OK &&
            archive_write_set_bytes_in_last_block(a.get(), 1) == ARCHIVE_OK &&
            archive_write_open_fd(a.get(), fd) == ARCHIVE_OK;
  if (!ok) return fail(archiveError(a.get(), "cannot write archive"));
  return TarGzWriter(std::move(a));
}

Result<> TarGzWriter::addTree(const std::string& dir, const std::string& name, const SkipFn& skip,
                              const std::vector<Substitute>& substitutes) {
  // Cleaned once here because walk() compares them with the cleaned path of each file.
  std::vector<Substitute> cleaned;
  for (const auto& s : substitutes) cleaned.push_back({files::cleanPath(s.path), s.source});
  return walk(dir, name, skip, cleaned);
}

Result<> TarGzWriter::close() {
  // This writes the end-of-archive marker and the gzip trailer, so errors can still appear here.
  // Dropping the writer without this call would lose them.
  if (archive_write_close(a_.get()) != ARCHIVE_OK) return fail(archiveError(a_.get(), "cannot write archive"));
  return {};
}

Result<> TarGzWriter::walk(const std::string& path, const std::string& name, const SkipFn& skip,
                           const std::vector<Substitute>& substitutes) {
  struct stat st {};
  // lstat describes a link itself, so a link to a directory is never walked into.
  if (::lstat(path.c_str(), &st) != 0) return fail(errnoMessage("lstat", path, errno));
  // Skipping a directory leaves out everything below it, as this returns before its children are
  // listed.
  if (skip && skip(path, st)) return {};
  if (S_ISDIR(st.st_mode)) {
    if (auto r = writeHeader(path, name, st); !r) return r;
    std::vector<std::string> children;
    if (auto r = listDir(path, children); !r) return r;
    // readdir gives names in no fixed order; sorting makes the entry order repeatable.
    std::sort(children.begin(), children.end());
    for (const auto& child : children)
      if (auto r = walk(path + "/" + child, name + "/" + child, skip, substitutes); !r) return r;
    return {};
  }
  if (!S_ISREG(st.st_mode)) return {};  // links, sockets, devices are not part of a tree's copy
  const std::string* source = nullptr;
  if (!substitutes.empty()) {
    const std::string cleaned = files::cleanPath(path);
    // There is no break, so the last of several substitutes for one path wins.
    for (const auto& s : substitutes)
      if (s.path == cleaned) source = &s.source;
  }
  return writeFile(path, name, st, source);
}

Result<> TarGzWriter::writeHeader(const std::string& path, const std::string& name, const struct stat& st) {
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  if (!entry) return fail("create tar header for " + path + ": out of memory");
  archive_entry_copy_stat(entry.get(), &st);
  // A directory's stat size, often 4096, is not content, and no data follows its header.
  if (!S_ISREG(st.st_mode)) archive_entry_set_size(entry.get(), 0);
  archive_entry_set_pathname(entry.get(), name.c_str());
  // libarchive's codes fall below zero as they get worse, so a mere warning passes and the entry
  // is kept.
  if (archive_write_header(a_.get(), entry.get()) < ARCHIVE_WARN)
    return fail(Error::wrap("write tar header", Error(archiveError(a_.get(), "write error"))));
  return {};
}

Result<> TarGzWriter::writeFile(const std::string& path, const std::string& name, struct stat st,
                                const std::string* source) {
  const std::string& from = source ? *source : path;
  // With O_NOFOLLOW the open fails if the file was replaced by a link after lstat.
  files::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return fail(errnoMessage("open", from, errno));
  if (source) {
    struct stat copy {};
    if (::fstat(in.get(), &copy) != 0) return fail(errnoMessage("stat", from, errno));
    // The entry keeps the original's mode, owner and times, but its size must be that of the bytes
    // that will be copied.
    st.st_size = copy.st_size;
  }
  if (auto r = writeHeader(path, name, st); !r) return r;
  // The header fixes the size: a file that grows meanwhile (a live database) is cut there,
  // one that shrinks is padded by the archive writer, so the archive stays readable.
  std::int64_t left = st.st_size;
  char buf[64 * 1024];
  while (left > 0) {
    // Never asks for more than the header promised: with 100000 bytes left, the reads ask for at
    // most 65536 and then 34464.
    ssize_t n = ::read(in.get(), buf, static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::wrap("copy " + path, Error(errnoMessage("read", from, errno))));
    if (n == 0) break;
    la_ssize_t w = archive_write_data(a_.get(), buf, static_cast<std::size_t>(n));
    if (w < 0) return fail(Error::wrap("copy " + path, Error(archiveError(a_.get(), "write error"))));
    left -= n;
  }
  return {};
}

// Checks the fixed ten-byte gzip header: the two magic bytes, method 8 (deflate) and the three
// reserved flag bits, which must be zero. It does not look at the compressed data.
bool looksLikeGzip(std::string_view data) {
  return data.size() >= 10 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b && data[2] == 8 && (static_cast<unsigned char>(data[3]) & 0xe0) == 0;
}

namespace {

using Reader = std::unique_ptr<::archive, ReaderFree>;

std::expected<Reader, ExtractFailure> newReader() {
  Reader a(archive_read_new());
  // ARCHIVE_WARN is accepted for gzip because libarchive returns it when it has to use an external
  // gzip program.
  if (!a || archive_read_support_filter_gzip(a.get()) < ARCHIVE_WARN ||
      archive_read_support_format_tar(a.get()) != ARCHIVE_OK)
    return std::unexpected(ExtractFailure{ExtractFailure::Setup, Error("cannot set up archive reader")});
  return a;
}

std::expected<std::int64_t, ExtractFailure> extractOpened(::archive* a, const std::string& dest,
                                                         const ExtractOptions& options);

}  // namespace

// The reader works straight from `data`, which must stay unchanged until the call returns.
std::expected<std::int64_t, ExtractFailure> extractTarGz(std::string_view data, const std::string& dest,
                                                        const ExtractOptions& options) {
  auto a = newReader();
  if (!a) return std::unexpected(a.error());
  // Opening already decompresses the start and recognises the tar format.
  if (archive_read_open_memory(a->get(), data.data(), data.size()) != ARCHIVE_OK)
    return std::unexpected(ExtractFailure{ExtractFailure::Corrupt, Error(archiveError(a->get(), "Unrecognized archive format"))});
  return extractOpened(a->get(), dest, options);
}

std::expected<std::int64_t, ExtractFailure> extractTarGzFile(const std::string& path, const std::string& dest,
                                                            const ExtractOptions& options) {
  auto a = newReader();
  if (!a) return std::unexpected(a.error());
  // A file that cannot be opened is also reported as Corrupt, with libarchive's text as the
  // reason.
  if (archive_read_open_filename(a->get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return std::unexpected(ExtractFailure{ExtractFailure::Corrupt, Error(archiveError(a->get(), "Unrecognized archive format"))});
  return extractOpened(a->get(), dest, options);
}

namespace {

std::expected<std::int64_t, ExtractFailure> extractOpened(::archive* a, const std::string& dest,
                                                         const ExtractOptions& options) {
  const std::string root = files::cleanPath(dest);
  // The root "/" already ends in a slash; for others, "/srv/x" becomes "/srv/x/", so that
  // "/srv/x/a/b" yields "a/b" below.
  const std::string rootPrefix = root == "/" ? "/" : root + "/";
  std::int64_t written = 0;
  std::int64_t entries = 0;
  std::int64_t unpacked = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN)
      return std::unexpected(ExtractFailure{ExtractFailure::Corrupt, Error(archiveError(a, "read error"))});
    // Counted before anything of the entry is read, so a bomb is refused by its headers.
    if (++entries > options.maxEntries)
      return std::unexpected(ExtractFailure{ExtractFailure::TooLarge,
                                            Error("more than " + std::to_string(options.maxEntries) + " entries")});
    // Each entry counts, including those skipped later, because passing over an entry still means
    // decompressing it.
    unpacked += std::max<la_int64_t>(0, archive_entry_size(entry));
    if (unpacked > options.maxBytes)
      return std::unexpected(ExtractFailure{
          ExtractFailure::TooLarge, Error("more than " + std::to_string(options.maxBytes) + " bytes unpacked")});
    const char* rawName = archive_entry_pathname(entry);
    if (!rawName) continue;
    const std::string name = rawName;

    std::size_t slash = name.find('/');
    if (slash == std::string::npos && options.bareNameIsRoot) continue;
    // Drops the first path element: "backup/data/a" becomes "data/a". A leading slash counts as an
    // empty first element, so "/etc/a" lands at "etc/a" below the root.
    std::string rest = slash == std::string::npos ? name : name.substr(slash + 1);
    // The top directory's own entry, such as "backup/", has nothing left and needs no work.
    if (rest.empty() || rest == ".") continue;
    std::string target = files::cleanPath(root + "/" + rest);
    // With root "/srv/x", the name "top/../../a" cleans to "/a" and is refused, while "top/b/../a"
    // stays inside and is kept.
    if (!files::isWithin(root, target)) {
      if (options.onOutside) options.onOutside(name);
      continue;
    }
    const mode_t mode = archive_entry_mode(entry);
    // Judged on the cleaned path so that spellings like "a/./b" are caught as "a/b".
    const std::string rel = target == root ? "" : target.substr(rootPrefix.size());
    if (options.skip && options.skip(rel, mode)) continue;

    // The check above is purely lexical, so a link created here could lead a later entry's path
    // out of the root.
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) continue;
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG: {
        // A regular file must not take the place of the destination directory.
        if (target == root) continue;
        std::string archiveErr;
        auto outcome = extractFile(a, target, name, mode, options, archiveErr);
        if (outcome == FileOutcome::ArchiveFailed)
          return std::unexpected(ExtractFailure{ExtractFailure::Corrupt, Error(archiveErr)});
        if (outcome == FileOutcome::Written) ++written;
        break;
      }
      case AE_IFDIR:
        // A failure here does not stop the run; files below this directory try to create it again
        // themselves.
        if (auto m = files::mkdirAll(target, 0755); !m && options.onFailure)
          options.onFailure(ExtractStep::Mkdir, name, m.error());
        break;
      default:
        break;  // devices, fifos: never written
    }
  }
  // Counts only files renamed into place, not directories. When extraction ends early with an
  // error, files already written stay.
  return written;
}

}  // namespace

}  // namespace zz::host
