#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct archive;

// gzip-compressed tar streams of directory trees (backups, restores, update bundles).
namespace zz::host {

// Writes a .tar.gz into an open file descriptor (which stays the caller's).
class TarGzWriter {
 public:
  static Result<TarGzWriter> open(int fd);

  // Adds `dir` itself as `name`, then everything below it as name + "/" + relative path,
  // depth first in lexical order, each with the header its metadata gives. Only directories
  // and regular files go in, and no entry that `skip(path, st)` refuses (a refused directory
  // with everything below it). Stops at the first
  // entry it cannot read ("open <path>: ...", "copy <path>: ..."); what was added stays.
  using SkipFn = std::function<bool(const std::string& path, const struct stat& st)>;
  // A file of the tree whose content is read from `source` instead (a consistent copy of a
  // file that is live, such as a database): the tree's file itself is never opened. The entry
  // has the tree file's metadata with the copy's size.
  struct Substitute {
    std::string path;
    std::string source;
  };
  Result<> addTree(const std::string& dir, const std::string& name, const SkipFn& skip = {},
                   const std::vector<Substitute>& substitutes = {});

  // Ends the stream, so that whatever was added reads as a complete archive.
  Result<> close();

 private:
  struct Free {
    void operator()(::archive* a) const;
  };
  explicit TarGzWriter(std::unique_ptr<::archive, Free> a) : a_(std::move(a)) {}
  Result<> walk(const std::string& path, const std::string& name, const SkipFn& skip,
               const std::vector<Substitute>& substitutes);
  Result<> writeHeader(const std::string& path, const std::string& name, const struct stat& st);
  Result<> writeFile(const std::string& path, const std::string& name, struct stat st, const std::string* source);

  std::unique_ptr<::archive, Free> a_;
};

// The fixed gzip member header: magic, deflate, no reserved flag bits.
bool looksLikeGzip(std::string_view data);

enum class ExtractStep { Mkdir, Create, Write };

struct ExtractOptions {
  // Judged on the entry's cleaned path relative to the destination ("" for itself).
  std::function<bool(std::string_view rel, mode_t mode)> skip;
  // An entry that would land outside the destination; it is skipped.
  std::function<void(const std::string& name)> onOutside;
  // A file or directory that could not be written; it is skipped and the rest goes on.
  std::function<void(ExtractStep step, const std::string& name, const Error& error)> onFailure;
  // A name without "/" is the archive's root folder itself and is skipped (instead of kept whole).
  bool bareNameIsRoot = false;
  // Bounds on what the archive may hold, skipped entries included: the number of entries and
  // the sum of their sizes unpacked. Past either, extraction stops (TooLarge).
  std::int64_t maxEntries = 10'000;
  std::int64_t maxBytes = std::int64_t{1} << 30;
};

struct ExtractFailure {
  // Corrupt: the data is no readable .tar.gz (any more); TooLarge: past a bound of the options.
  enum Kind { Setup, Corrupt, TooLarge } kind;
  Error error;
};

// Writes the regular files and directories of a .tar.gz held in memory below `dest`. Each
// entry name loses its first element (the archive's own root folder; a name without "/"
// stays whole). Links, devices and fifos are never written; set-id bits are dropped. Each
// file is replaced atomically. Returns the number of files written; on a read error or past
// a bound the files written before it stay.
std::expected<std::int64_t, ExtractFailure> extractTarGz(std::string_view data, const std::string& dest,
                                                        const ExtractOptions& options);
// The same for a .tar.gz file, read as it goes (the open error is Corrupt).
std::expected<std::int64_t, ExtractFailure> extractTarGzFile(const std::string& path, const std::string& dest,
                                                            const ExtractOptions& options);

}  // namespace zz::host
