/*
 * Checks the file layer on real files: whole and limited reads, writes that replace, and the
 * umask. A write fills a temporary file that takes the target's place only once it is complete,
 * which is why links are replaced and not followed, and why a killed write can leave a temporary
 * file behind. Errors carry a text with step, path and cause; refused marks a file that is turned
 * down, missing() one that is not there.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/umask.h"

namespace fs = std::filesystem;

namespace {

// Each test starts with an empty directory, named after the process id so that test processes
// running in parallel do not clear each other's files.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rz-files-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) { return (dir_ / name).string(); }
  static mode_t modeOf(const std::string& p) {
    // Zeroed first, so a missing file gives mode 0, which no test expects.
    struct stat st{};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

}  // namespace

TEST_F(Files, NewFileGetsModeLessUmaskAndNoTempIsLeft) {
  mode_t old = umask(022);
  ASSERT_TRUE(platform::WriteFile(path("a"), "one", 0666));
  umask(old);
  // 0666 less the mask 022 leaves 0644.
  EXPECT_EQ(modeOf(path("a")), 0644u);
  EXPECT_EQ(*platform::ReadFile(path("a")), "one");
  // A single entry in the directory is the target itself, so no temporary file stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(Files, ExistingFileKeepsModeAndIsReplacedWhole) {
  ASSERT_TRUE(platform::WriteFile(path("a"), "a much longer first content", 0600));
  // The next write asks for 0600, so finding 0640 afterwards shows that the mode comes from the
  // old file. Its text is shorter as well: written over the old one without cutting it, the end of
  // the first content would remain.
  chmod(path("a").c_str(), 0640);
  ASSERT_TRUE(platform::WriteFile(path("a"), "short", 0600));
  EXPECT_EQ(modeOf(path("a")), 0640u);
  EXPECT_EQ(*platform::ReadFile(path("a")), "short");
}

TEST_F(Files, SymbolicLinkIsReplacedNeverWrittenThrough) {
  // A link planted where the program writes: its target stays as it was,
  // the link becomes the program's own file.
  ASSERT_TRUE(platform::WriteFile(path("target"), "root's own", 0600));
  fs::create_symlink("target", dir_ / "link");
  fs::create_symlink("nowhere/file", dir_ / "dangling");
  for (const char* name : {"link", "dangling"}) {
    ASSERT_TRUE(platform::WriteFile(path(name), "new", 0644)) << name;
    EXPECT_FALSE(fs::is_symlink(dir_ / name)) << name;
    EXPECT_EQ(*platform::ReadFile(path(name)), "new") << name;
  }
  EXPECT_EQ(*platform::ReadFile(path("target")), "root's own");
  // Nothing may be created on the way to the target of the dangling link.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(Files, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  // A pipe nobody writes would hold an open for ever; a directory or a
  // device is no file of the program's either.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directories(dir_ / "dir");
  fs::create_symlink("fifo", dir_ / "to-fifo");
  struct Case {
    const char* name;
    std::string why;
  } cases[] = {{"fifo", "not a regular file"}, {"to-fifo", "not a regular file"}, {"dir", "Is a directory"}};
  for (const auto& c : cases) {
    // Reading follows links, so the link to the pipe is refused for what it points to.
    auto read = platform::ReadFile(path(c.name));
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().text, "read " + path(c.name) + ": " + c.why);
    EXPECT_TRUE(read.error().refused);
    auto usable = platform::RegularOrAbsent(path(c.name));
    ASSERT_FALSE(usable) << c.name;
    EXPECT_EQ(usable.error().text, "read " + path(c.name) + ": " + c.why);
  }
  // This device yields zero bytes without end, so a read up to the end would never return.
  EXPECT_FALSE(platform::ReadFile("/dev/zero"));
  // The link to the pipe is left out, since a write deals with the link itself and not with the
  // pipe behind it.
  for (const auto& c : {cases[0], cases[2]}) {
    auto written = platform::WriteFile(path(c.name), "x", 0600);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().text, "write " + path(c.name) + ": " + c.why);
  }
  // The refused write must not have put a regular file in place of the pipe.
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
  // Looking for what may wait, a directory passes: its reads fail at once.
  EXPECT_FALSE(platform::NothingThatWaits(path("to-fifo")));
  EXPECT_TRUE(platform::NothingThatWaits(path("dir")));
  EXPECT_TRUE(platform::NothingThatWaits(path("missing")));
  EXPECT_TRUE(platform::RegularOrAbsent(path("missing")));
  ASSERT_TRUE(platform::WriteFile(path("file"), "x", 0600));
  EXPECT_TRUE(platform::RegularOrAbsent(path("file")));
}

TEST_F(Files, FailuresNameTheStepAndPath) {
  auto r = platform::ReadFile(path("missing"));
  ASSERT_FALSE(r);
  // Lets a caller tell an absent file from one that exists but cannot be read.
  EXPECT_TRUE(r.error().missing());
  EXPECT_EQ(r.error().text, "open " + path("missing") + ": No such file or directory");
  auto w = platform::WriteFile(path("nodir/file"), "x", 0600);
  ASSERT_FALSE(w);
  // The text names the path that was asked for, not the temporary file that could not be made.
  EXPECT_EQ(w.error().text, "open " + path("nodir/file") + ": No such file or directory");
}

TEST_F(Files, StaleTemporaryFilesGoWithTheNextWrite) {
  // Left by writes that were killed: removed. Not of this naming (another
  // program's temporary files among them), not a regular file, or in
  // another directory: kept.
  for (auto name : {".reruzavazad-AbC123", ".reruzavazad-zzzzzz"}) std::ofstream(path(name)) << "stale";
  // These miss the pattern, which is the prefix with its dot and then exactly six letters or
  // digits: one has five, one seven, one lacks the dot, one has an underscore, and two have other
  // names altogether.
  for (auto name : {".reruzavazad-short", ".reruzavazad-1234567", "reruzavazad-abcdef", ".reruzavazad-ab_def",
                    ".tmp-AbC123", "keep"})
    std::ofstream(path(name)) << "x";
  // This name and the next fit the pattern, but a directory and a link are no regular files.
  fs::create_directories(dir_ / ".reruzavazad-dir123");
  fs::create_symlink("keep", dir_ / ".reruzavazad-link12");
  fs::create_directories(dir_ / "sub");
  std::ofstream(path("sub/.reruzavazad-qwerty")) << "elsewhere";
  ASSERT_TRUE(platform::WriteFile(path("a"), "one", 0600));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  // A directory listing comes in no specified order, so the names are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".reruzavazad-1234567", ".reruzavazad-ab_def", ".reruzavazad-dir123",
                                            ".reruzavazad-link12", ".reruzavazad-short", ".tmp-AbC123", "a", "keep",
                                            "reruzavazad-abcdef", "sub"}));
  EXPECT_TRUE(fs::exists(dir_ / "sub/.reruzavazad-qwerty"));
}

TEST_F(Files, UmaskScopeSetsAndRestoresTheMask) {
  mode_t old = umask(077);
  {
    // Both files ask for 0644. Under 022 that stays 0644 and under 077 it becomes 0600, so their
    // modes show which mask was in force at each write.
    platform::UmaskScope readable(022);
    EXPECT_EQ(platform::CurrentUmask(), 022u);
    ASSERT_TRUE(platform::WriteFile(path("public"), "x", 0644));
  }
  EXPECT_EQ(platform::CurrentUmask(), 077u);
  ASSERT_TRUE(platform::WriteFile(path("secret"), "x", 0644));
  // The test's own mask goes back before the checks on the modes, which no longer depend on it.
  umask(old);
  EXPECT_EQ(modeOf(path("public")), 0644u);
  EXPECT_EQ(modeOf(path("secret")), 0600u);
}

TEST_F(Files, PendingFileReplacesOnlyWhenCommitted) {
  ASSERT_TRUE(platform::WriteFile(path("a"), "old", 0600));
  {
    auto file = platform::PendingFile::Open(path("a"), 0600);
    ASSERT_TRUE(file);
    // Nothing shows at the path before Commit, so these four bytes are lost when the scope ends.
    ASSERT_TRUE(file->Write("half", 4));
  }  // dropped: the temporary file goes, the target stays
  EXPECT_EQ(*platform::ReadFile(path("a")), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // A link at the path is replaced itself, its target left alone.
  fs::create_symlink("a", dir_ / "link");
  auto file = platform::PendingFile::Open(path("link"), 0640);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("new", 3));
  // Takes over the name at the path, so the link disappears while the file it pointed to still
  // reads "old".
  ASSERT_TRUE(file->Commit());
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(*platform::ReadFile(path("link")), "new");
  EXPECT_EQ(*platform::ReadFile(path("a")), "old");
}

TEST_F(Files, ReadLimitedTakesRegularFilesUpToTheLimitOnly) {
  ASSERT_TRUE(platform::WriteFile(path("small"), "0123456789", 0600));
  // The limit is inclusive: 10 bytes pass with a limit of 10 and are refused with 9.
  EXPECT_EQ(platform::ReadLimited(path("small"), 10), "0123456789");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    // 1 << 20 is 1048576 bytes, so the device and the pipe are turned down for their kind and not
    // for their size.
    size_t limit;
    std::string text;
    // True for a path that exists but has the wrong kind or too many bytes, false where there is
    // nothing to open.
    bool refused;
  } cases[] = {
      {path("small"), 9, "read " + path("small") + ": more than 9 bytes", true},
      {"/dev/zero", 1 << 20, "read /dev/zero: not a regular file", true},
      {dir_.string(), 1 << 20, "read " + dir_.string() + ": Is a directory", true},
      // A pipe nobody writes is refused at once, not waited for.
      {path("fifo"), 1 << 20, "read " + path("fifo") + ": not a regular file", true},
      {path("none"), 1 << 20, "open " + path("none") + ": No such file or directory", false},
  };
  for (const auto& c : cases) {
    auto read = platform::ReadLimited(c.path, c.limit);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().text, c.text);
    EXPECT_EQ(read.error().refused, c.refused) << c.path;
  }
  EXPECT_TRUE(platform::ReadLimited(path("none"), 1).error().missing());
}
