/*
 * Exercises path cleaning, containment, directory creation, descriptor ownership and atomic file
 * replacement on the real file system, inside temporary directories. The path tests are tables of
 * plain strings and touch no disk. The atomic file tests follow one path: create a temporary file
 * beside the target, write it, then commit by renaming it over the target. They check what is left
 * in the directory after success, after a dropped writer and after failures. The last test forks a
 * child, which reports its result through its exit status.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "fakes/test_support.h"

namespace zz::files {
namespace {

namespace stdfs = std::filesystem;

// A file that cannot be read gives "", the same as an empty one, so compare the result with
// non-empty text when the file has to exist.
std::string readAll(const std::string& path) { return text::readFile(path).value_or(""); }

// The struct starts zeroed, so a failed stat gives mode 0 and the comparison with the wanted mode
// fails instead of reading garbage.
unsigned modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type, which
  // st_mode also holds.
  return st.st_mode & 07777;
}

// Lists one level only. The iterator gives entries in no particular order, so they are sorted for
// ElementsAre, which compares position by position.
std::vector<std::string> namesIn(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// In "a/../.." the first ".." removes "a"; the second finds nothing to remove in a relative path
// and stays, giving "..". In "/../../x" both are dropped at the root, giving "/x".
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // already clean
      {"", "."}, {".", "."}, {"/", "/"}, {"a", "a"}, {"/a/b", "/a/b"}, {"..", ".."}, {"../..", "../.."},
      // repeated and trailing separators, "." elements
      {"//a//b//", "/a/b"}, {"a/./b/.", "a/b"}, {"./", "."}, {"///", "/"},
      // ".." removes the element before it
      {"a/b/../c", "a/c"}, {"a/..", "."}, {"a/../..", ".."}, {"../a/../b", "../b"},
      // a rooted path never climbs above "/"
      {"/..", "/"}, {"/../../x", "/x"}, {"/opt/zovadido/../../etc/passwd", "/etc/passwd"},
      {"/opt/zovadido/x/../../zovadido-other/f", "/opt/zovadido-other/f"},
  };
  // The quotes make the empty input visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << '"' << c.in << '"';
}

// The answer depends on the cleaned paths, not on the raw text: "/opt/zovadido/a/../b" is inside,
// while "/opt/zovadido/../zovadido-other" begins with the base and is still outside. The base
// counts as within itself.
TEST(IsWithin, Table) {
  struct Case {
    const char* base;
    const char* path;
    bool want;
  } cases[] = {
      {"/opt/zovadido", "/opt/zovadido", true},
      {"/opt/zovadido", "/opt/zovadido/", true},
      {"/opt/zovadido", "/opt/zovadido/config/zovadido.json", true},
      {"/opt/zovadido/", "/opt/zovadido/a/../b", true},
      // a name that only starts like the base is beside it, not in it
      {"/opt/zovadido", "/opt/zovadido-other/f", false},
      {"/opt/zovadido", "/opt/zovadido/../zovadido-other", false},
      {"/opt/zovadido", "/opt", false},
      {"/opt/zovadido", "/etc/passwd", false},
      {"/", "/anything", true},
      {".", "a/b", true},
      {".", "../a", false},
      {".", "/abs", false},
      {"a", "a/b", true},
      {"a", "ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWithin(c.base, c.path), c.want) << c.base << " ~ " << c.path;
}

TEST(MkdirAll, MakesParentsAndAcceptsWhatExists) {
  test::TempDir dir;
  const std::string deep = dir.file("a/b/c");
  // The umask belongs to the whole process, so it is fixed for this one call and restored before
  // an assertion can leave the test. 022 clears only write bits that 0750 does not have, so the
  // wanted mode stays 0750.
  const mode_t oldMask = ::umask(022);
  auto made = mkdirAll(deep, 0750);
  ::umask(oldMask);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(modeOf(deep), 0750u);
  EXPECT_EQ(modeOf(dir.file("a")), 0750u) << "parents get the same mode";
  EXPECT_TRUE(mkdirAll(deep, 0755)) << "an existing directory is fine";
  EXPECT_TRUE(mkdirAll(dir.file("a/b/c/"), 0755)) << "a trailing slash too";
  EXPECT_TRUE(mkdirAll(dir.file("x/y/"), 0755));
  EXPECT_TRUE(stdfs::is_directory(dir.file("x/y")));

  // A regular file in the way is an error, both as the last element and as a parent. In both cases
  // the message names the file itself, not the longer path that was asked for.
  dir.write("file", "x");
  auto r = mkdirAll(dir.file("file"), 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + dir.file("file") + ": not a directory");
  r = mkdirAll(dir.file("file/below"), 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + dir.file("file") + ": not a directory");
}

TEST(Fd, ClosesOnceAndMoves) {
  // The number is kept outside the block so that it can still be probed after its owners are gone.
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b(std::move(a));
    // The moved-from owner must be empty; if it kept the number, its destructor would close a
    // descriptor that now belongs to b.
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    Fd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    // F_GETFD succeeds only on an open descriptor, so this also shows that neither move closed it.
    EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
  }
  // The kernel reuses the lowest free number, so this probe holds only while nothing opens another
  // descriptor after the block ends.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed when its owner went";
}

TEST(AtomicFile, ReplacesWithExactModeAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const std::string path = dir.file("secrets");
  dir.write("secrets", "old");
  // A stale, larger, world-writable temporary file from an earlier crash.
  dir.write("secrets.tmp", std::string(100000, 'x'));
  ::chmod(dir.file("secrets.tmp").c_str(), 0666);

  // The new text has 3 bytes and the stale file 100000, so leftover content would show in readAll,
  // and a mode carried over from the stale file would show as 0666.
  ASSERT_TRUE(writeFileAtomic(path, "new", 0600));
  EXPECT_EQ(readAll(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_THAT(namesIn(dir.path), ::testing::ElementsAre("secrets"));

  // The mode is set as asked, whatever the umask.
  ASSERT_TRUE(writeFileAtomic(dir.file("script"), "#!/bin/sh\n", 0755));
  EXPECT_EQ(modeOf(dir.file("script")), 0755u);
}

TEST(AtomicFile, DroppedBeforeCommitKeepsTheOldFile) {
  test::TempDir dir;
  const std::string path = dir.write("f", "old");
  // Both naming schemes must clean up after themselves: the fixed ".tmp" suffix and the generated
  // unique name.
  for (auto temp : {AtomicFile::Temp::Suffix, AtomicFile::Temp::Unique}) {
    {
      auto f = AtomicFile::create(path, 0644, temp);
      ASSERT_TRUE(f);
      ASSERT_TRUE(f->write("half of the new"));
      // The temporary file is on disk at this point, so its absence below is the work of f's
      // destructor, which runs at the end of this scope without a commit.
      EXPECT_TRUE(stdfs::exists(f->tempPath()));
    }
    EXPECT_EQ(readAll(path), "old");
    EXPECT_THAT(namesIn(dir.path), ::testing::ElementsAre("f"));
  }
}

TEST(AtomicFile, UniqueTemporaryNamesLetTwoWritersRunSideBySide) {
  test::TempDir dir;
  const std::string path = dir.file("config.json");
  // With the fixed suffix both writers would share one temporary file; unique names keep their
  // contents apart until commit.
  auto a = AtomicFile::create(path, 0644, AtomicFile::Temp::Unique);
  auto b = AtomicFile::create(path, 0644, AtomicFile::Temp::Unique);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->tempPath(), b->tempPath());
  EXPECT_TRUE(a->tempPath().ends_with(".tmp"));
  EXPECT_TRUE(stdfs::path(a->tempPath()).filename().string().starts_with(".config.json."));
  ASSERT_TRUE(a->write("from a"));
  ASSERT_TRUE(b->write("from b"));
  // Each commit replaces the whole target, so the last one wins: b's text is put in place first
  // and a's then replaces it.
  ASSERT_TRUE(b->commit());
  ASSERT_TRUE(a->commit());
  EXPECT_EQ(readAll(path), "from a");
  EXPECT_THAT(namesIn(dir.path), ::testing::ElementsAre("config.json"));
}

TEST(AtomicFile, FailuresNameTheStepAndPath) {
  test::TempDir dir;
  // The parent directory is not created on the way, so the first step, opening the temporary file,
  // is the one that fails.
  auto r = writeFileAtomic(dir.file("missing/f"), "x", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + dir.file("missing/f") + ".tmp: no such file or directory");

  // A regular file cannot be renamed over a directory, so here open and write succeed and the last
  // step fails. The temporary file must still be removed.
  stdfs::create_directories(dir.file("occupied/sub"));
  r = writeFileAtomic(dir.file("occupied"), "x", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "rename " + dir.file("occupied") + ".tmp " + dir.file("occupied") + ": is a directory");
  EXPECT_FALSE(stdfs::exists(dir.file("occupied.tmp")));
}

// A disk that fills up during the write: the old file must survive whole. Runs in a child
// with its own mount namespace and a tiny tmpfs, so it needs root (skipped otherwise).
TEST(AtomicFile, FullDiskLeavesTheOldFileIntact) {
  test::TempDir dir;
  const std::string mnt = dir.file("small");
  stdfs::create_directory(mnt);
  const std::string path = mnt + "/config.json";
  const std::string old = "{\"machine\": {\"name\": \"old\"}}\n";

  // The values count up from 77, so a failed setup exits with 78 and a leftover temporary file
  // with 82; the message at the end lists them less 77.
  enum : int { kOk = 0, kNoNamespace = 77, kSetupFailed, kWriteSucceeded, kWrongError, kOldChanged, kTempLeft };
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Making the mounts private keeps the tmpfs out of the parent's view where "/" is a shared
    // mount. The child leaves through _exit, which skips the destructors and exit handlers it
    // inherited from the test process.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
      ::_exit(kNoNamespace);
    if (!writeFileAtomic(path, old, 0600)) ::_exit(kSetupFailed);
    // 1 << 20 bytes is 1 MiB, sixteen times the 64 KiB of the tmpfs. The temporary file lies
    // beside the target and so on the same small disk, where the write runs out of space before a
    // rename is tried.
    auto r = writeFileAtomic(path, std::string(1 << 20, 'n'), 0600);
    if (r) ::_exit(kWriteSucceeded);
    if (r.error().message() != "write " + path + ".tmp: no space left on device") ::_exit(kWrongError);
    if (readAll(path) != old) ::_exit(kOldChanged);
    if (stdfs::exists(path + ".tmp")) ::_exit(kTempLeft);
    ::_exit(kOk);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status means something only if the child exited by itself; a child killed by a signal
  // fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "needs root to mount a tmpfs in a private namespace";
  EXPECT_EQ(WEXITSTATUS(status), kOk) << "1=setup 2=write succeeded 3=wrong error 4=old changed 5=temp left (+77)";
}

}  // namespace
}  // namespace zz::files
