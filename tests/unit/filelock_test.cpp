#include "platform/filelock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

namespace {

class Lock : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rz-lock-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path() const { return (dir_ / ".lock").string(); }
  fs::path dir_;
};

}  // namespace

TEST_F(Lock, OneHolderAtATimeUntilItGoesAway) {
  std::optional<platform::FileLock> first(std::in_place, path());
  auto held = first->Acquire();
  ASSERT_TRUE(held.has_value()) << held.error().text;
  EXPECT_TRUE(*held);
  // Another open of the file is another holder, in this process as in any.
  platform::FileLock second(path());
  auto busy = second.Acquire();
  ASSERT_TRUE(busy.has_value());
  EXPECT_FALSE(*busy);
  first.reset();
  EXPECT_EQ(second.Acquire(), true);
}

TEST_F(Lock, MadeOwnerOnlyWhateverTheMask) {
  // 0777 would leave a file nobody can open again at the next run.
  for (mode_t mask : {mode_t{0}, mode_t{0777}}) {
    std::filesystem::remove(path());
    mode_t old = umask(mask);
    std::expected<bool, platform::FileError> held;
    {
      platform::FileLock lock(path());
      held = lock.Acquire();
    }
    mode_t after = umask(old);
    ASSERT_EQ(held, true) << mask;
    EXPECT_EQ(after, mask) << "the mask is put back";
    struct stat st{};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << mask;
  }
}

TEST_F(Lock, MissingDirectoryIsAnErrorThatNamesTheFile) {
  platform::FileLock lock((dir_ / "none" / ".lock").string());
  auto held = lock.Acquire();
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().text, "open " + (dir_ / "none" / ".lock").string() + ": No such file or directory");
}

TEST_F(Lock, SharedHoldersBesideEachOtherButNotBesideARun) {
  // No lock file yet: nothing to wait for, and none is made.
  platform::FileLock early(path());
  EXPECT_EQ(early.AcquireShared(), true);
  EXPECT_FALSE(fs::exists(path()));
  early.Release();

  std::optional<platform::FileLock> run(std::in_place, path());
  ASSERT_EQ(run->Acquire(), true);
  platform::FileLock reader(path());
  EXPECT_EQ(reader.AcquireShared(), false);
  run.reset();
  EXPECT_EQ(reader.AcquireShared(), true);
  platform::FileLock another(path());
  EXPECT_EQ(another.AcquireShared(), true);
  // A run waits for no reader either: it is refused while they read.
  platform::FileLock next(path());
  EXPECT_EQ(next.Acquire(), false);
}

TEST_F(Lock, HoldersThatCreateNoFileStillKeepARunOut) {
  // No lock file: a dry run and a status hold the directory, and a run that
  // starts meanwhile is refused although it creates the file.
  {
    platform::FileLock dry(path());
    ASSERT_EQ(dry.AcquireExisting(), true);
    EXPECT_FALSE(fs::exists(path()));
    platform::FileLock run(path());
    EXPECT_EQ(run.Acquire(), false);
    platform::FileLock status(path());
    EXPECT_EQ(status.AcquireShared(), false);
  }
  {
    platform::FileLock status(path());
    ASSERT_EQ(status.AcquireShared(), true);
    platform::FileLock run(path());
    EXPECT_EQ(run.Acquire(), false);
    // Given up, it lets the run in; the run keeps out a dry run.
    status.Release();
    EXPECT_EQ(run.Acquire(), true);
    platform::FileLock dry(path());
    EXPECT_EQ(dry.AcquireExisting(), false);
  }
  // A program that knows only the file holds it: refused as well.
  int fd = open(path().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  platform::FileLock dry(path());
  EXPECT_EQ(dry.AcquireExisting(), false);
  close(fd);
}

TEST_F(Lock, LockFileThatIsNoRegularFileIsAnErrorNotAWait) {
  ASSERT_EQ(mkfifo(path().c_str(), 0600), 0);
  for (int kind = 0; kind < 3; ++kind) {
    platform::FileLock lock(path());
    auto held = kind == 0 ? lock.Acquire() : kind == 1 ? lock.AcquireExisting() : lock.AcquireShared();
    ASSERT_FALSE(held.has_value()) << kind;
    EXPECT_EQ(held.error().text, "read " + path() + ": not a regular file");
  }
}
