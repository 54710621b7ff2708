/*
 * Packs small directory trees with TarGzWriter and unpacks them with extractTarGz, then compares
 * the files, modes, counts and callbacks with what went in. pack() builds the archive in one
 * temporary directory and returns it as bytes, and each test that unpacks does so into a fresh
 * directory. Both directions take a skip callback, where true leaves the entry out.
 */
#include "host/archive.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/text.h"
#include "fakes/test_support.h"

namespace zz::host {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;

// A missing file reads as "", the same as an empty one, so absence is tested with exists()
// instead.
std::string readAll(const std::string& path) { return text::readFile(path).value_or(""); }

// The tree below `dir` as a .tar.gz in memory.
std::string pack(const std::string& dir, const std::string& name, const TarGzWriter::SkipFn& skip = {}) {
  test::TempDir out;
  const std::string file = out.file("a.tar.gz");
  files::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  auto w = TarGzWriter::open(fd.get());
  // EXPECT rather than ASSERT: ASSERT returns without a value, which a function that returns a
  // string cannot do.
  EXPECT_TRUE(w);
  EXPECT_TRUE(w->addTree(dir, name, skip));
  // The writer must be closed before the file is read back, since a gzip stream is complete only
  // once its trailer is written.
  EXPECT_TRUE(w->close());
  return readAll(file);
}

TEST(Archive, TreeRoundTripWithSkipsAndEvents) {
  test::TempDir src;
  src.write("config/app.json", "{}");
  src.write("bin/tool", "ELF", true);
  // Far larger than a tar block of 512 bytes: 300000 bytes fill 586 of them, the last one partly.
  src.write("data/big", std::string(300000, 'd'));
  stdfs::create_directory(src.path / "empty");
  stdfs::create_symlink("/etc/passwd", src.path / "link");

  const std::string data =
      pack(src.path.string(), "root", [](const std::string& path, const struct stat&) { return path.ends_with("/tool"); });
  ASSERT_TRUE(looksLikeGzip(data));

  test::TempDir dest;
  std::vector<std::string> skipped;
  ExtractOptions options;
  options.skip = [&](std::string_view rel, mode_t) {
    skipped.emplace_back(rel);
    return rel == "data/big";
  };
  auto n = extractTarGz(data, dest.path.string(), options);
  ASSERT_TRUE(n) << n.error().error.message();
  // Files written are counted, directories are not: tool was left out when packing and data/big
  // when unpacking, which leaves app.json.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(readAll(dest.file("config/app.json")), "{}");
  EXPECT_FALSE(stdfs::exists(dest.file("bin/tool")));
  EXPECT_FALSE(stdfs::exists(dest.file("data/big")));
  EXPECT_FALSE(stdfs::exists(dest.file("link")));
  EXPECT_TRUE(stdfs::is_directory(dest.file("empty")));
  // The root entry itself is passed over; every other is judged by its cleaned relative path.
  EXPECT_THAT(skipped, ElementsAre("bin", "config", "config/app.json", "data", "data/big", "empty"));
}

// A file stands where the archive wants a directory. The directory entry and the file below it
// both fail, each with its own report, and extraction still goes on to "ok".
TEST(Archive, UnwritableEntriesAreReportedAndSkipped) {
  test::TempDir src;
  src.write("blocked/f", "x");
  src.write("ok", "y");
  const std::string data = pack(src.path.string(), "r");

  test::TempDir dest;
  dest.write("blocked", "a file where a directory should be");
  std::vector<std::string> events;
  ExtractOptions options;
  options.onFailure = [&](ExtractStep step, const std::string& name, const Error& e) {
    events.push_back(std::to_string(static_cast<int>(step)) + " " + name + " " + e.message());
  };
  auto n = extractTarGz(data, dest.path.string(), options);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(readAll(dest.file("ok")), "y");
  // onFailure gets the name as archived, with the root "r", while the skip callback gets the path
  // without it.
  EXPECT_THAT(events, ElementsAre("0 r/blocked/ mkdir " + dest.file("blocked") + ": not a directory",
                                  "0 r/blocked/f mkdir " + dest.file("blocked") + ": not a directory"));
}

// The expected mode is the archived one masked with 0755: 0666 becomes 0644, and 04755 loses its
// set-user-ID bit. Modes that are already narrower, such as 0600, stay as they are.
TEST(Archive, ExtractedFilesKeepNoSetIDOrOthersWriteBits) {
  test::TempDir src;
  struct Case {
    const char* name;
    mode_t archived, extracted;
  } cases[] = {{"plain", 0644, 0644}, {"script", 0755, 0755}, {"open", 0666, 0644}, {"all", 0777, 0755},
               {"group", 0775, 0755}, {"setuid", 04755, 0755}, {"setgid", 02775, 0755}, {"secret", 0600, 0600}};
  for (const auto& c : cases) {
    src.write(c.name, "x");
    // Set with chmod, which the umask does not touch, so the archive holds exactly the listed
    // mode.
    ASSERT_EQ(::chmod(src.file(c.name).c_str(), c.archived), 0);
  }
  const std::string data = pack(src.path.string(), "r");

  test::TempDir dest;
  ASSERT_TRUE(extractTarGz(data, dest.path.string(), {}));
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat(dest.file(c.name).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.extracted) << c.name;
  }
}

TEST(Archive, NotAnArchive) {
  EXPECT_FALSE(looksLikeGzip("plain text, long enough"));
  EXPECT_FALSE(looksLikeGzip("\x1f\x8b"));
  auto r = extractTarGz("\x1f\x8b\x08\x00garbage-garbage", "/nonexistent", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ExtractFailure::Corrupt);
}

}  // namespace
}  // namespace zz::host
