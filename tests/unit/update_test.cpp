/*
 * Tests the steps of a program update: decoding its description, hashing, mapping archive names to
 * paths, loading libarchive at run time and unpacking a release over an installation. Archives are
 * built in memory, sound ones through libarchive and damaged ones from handmade tar blocks, and go
 * to update::InstallArchive with the bin directory of a temporary installation. The tests then
 * compare contents, modes and often the whole listing of the tree, so a leftover file counts as a
 * failure as much as a wrong one.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "layout/layout.h"

#include "platform/digest.h"
#include "platform/files.h"
#include "update/install.h"
#include "update/libarchive.h"
#include "update/update.h"

namespace fs = std::filesystem;

namespace {

// One archive entry: 'd' directory, 'f' file, 'l' symbolic link, 'h' hard
// link, 'p' named pipe.
struct Entry {
  // A file needs only the first three arguments; a link passes empty data and its target fourth. A
  // hard link's target is the name of another entry, with the leading reruzavazad/.
  Entry(std::string n, char t = 'f', std::string d = {}, std::string l = {})
      : name(std::move(n)), type(t), data(std::move(d)), link(std::move(l)) {}
  std::string name;
  char type;
  std::string data;
  std::string link;
};

// Lets unique_ptr release a writer through libarchive's own function, also when a test helper
// returns early.
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string tarGz(const std::vector<Entry>& entries) {
  std::unique_ptr<archive, WriteDeleter> a(archive_write_new());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  // A last block of one byte means no padding, so the string ends with the gzip stream itself and
  // a test that cuts the tail cuts real data.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  // The memory writer cannot grow this buffer, so its 8 MiB bound the archive; the largest data
  // packed here is 300000 bytes.
  std::vector<char> out(8 << 20);
  size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a.get(), out.data(), out.size(), &used), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0644);
    // A hard link has no file type of its own: it is a regular entry with a link target. Only
    // plain files get a size, which has to be set before the header is written.
    switch (e.type) {
      case 'd': archive_entry_set_filetype(entry, AE_IFDIR); break;
      case 'l': archive_entry_set_filetype(entry, AE_IFLNK); archive_entry_set_symlink(entry, e.link.c_str()); break;
      case 'h': archive_entry_set_filetype(entry, AE_IFREG); archive_entry_set_hardlink(entry, e.link.c_str()); break;
      case 'p': archive_entry_set_filetype(entry, AE_IFIFO); break;
      default: archive_entry_set_filetype(entry, AE_IFREG); archive_entry_set_size(entry, e.data.size());
    }
    EXPECT_EQ(archive_write_header(a.get(), entry), ARCHIVE_OK) << e.name;
    if (e.type == 'f') archive_write_data(a.get(), e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the compressor, so `used` is final only
  // after it and the copy must come later.
  archive_write_close(a.get());
  return std::string(out.data(), used);
}

// The bytes gzip-compressed, with no archive format around them.
std::string gzipOf(const std::string& data) {
  std::unique_ptr<archive, WriteDeleter> a(archive_write_new());
  archive_write_add_filter_gzip(a.get());
  // The raw format adds no headers and takes a single entry, so whatever bytes are passed in, such
  // as a damaged tar, are what a reader finds after decompression.
  archive_write_set_format_raw(a.get());
  // The extra 4096 bytes leave room for the gzip framing and for data that does not shrink.
  std::vector<char> out(data.size() + 4096);
  size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a.get(), out.data(), out.size(), &used), ARCHIVE_OK);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "raw");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, data.size());
  EXPECT_EQ(archive_write_header(a.get(), entry), ARCHIVE_OK);
  archive_write_data(a.get(), data.data(), data.size());
  archive_entry_free(entry);
  archive_write_close(a.get());
  return std::string(out.data(), used);
}

// A tar header block made by hand, so that it can lie: a size larger than
// the data that follows, or a spoilt checksum. Type '0' file, '5' directory.
std::string tarHeader(const std::string& name, uint64_t size, char type = '0', bool soundChecksum = true) {
  std::string h(512, '\0');
  name.copy(h.data(), 100);
  // Writes a number as zero-padded octal text of width - 1 digits; the block's zero fill supplies
  // the closing NUL. A size of 1 in a field of 12 becomes "00000000001".
  auto field = [&](size_t at, size_t width, uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
    std::copy_n(text, width - 1, h.begin() + static_cast<std::ptrdiff_t>(at));
  };
  // The fields in order are mode, owner, group, size and modification time, at their ustar
  // offsets.
  field(100, 8, type == '5' ? 0755 : 0644);
  field(108, 8, 0);
  field(116, 8, 0);
  field(124, 12, size);
  field(136, 12, 0);
  h[156] = type;
  // The literal is split so that "\0" and "00" do not join into one octal escape, and the length
  // is given because the text contains a NUL.
  std::string("ustar\0" "00", 8).copy(h.data() + 257, 8);
  // The checksum is defined over the header with its own field read as eight spaces, so they must
  // be in place before the summing.
  std::fill_n(h.begin() + 148, 8, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // A width of 7 writes six digits and leaves the last two bytes of the field as spaces. Adding
  // one makes a checksum that cannot match.
  field(148, 7, sum + (soundChecksum ? 0 : 1));
  return h;
}

// An entry's data padded to whole blocks, and the end of an archive.
std::string tarData(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }
// Two blocks of 512 zero bytes mark the end of a tar archive.
const std::string kTarEnd(1024, '\0');

// Gives each test a fresh installation in root_/inst that holds the program, a page and files that
// belong to the server. Every old file has distinct content, so a test can tell what was replaced
// and what was kept.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("rz-update-" + std::to_string(getpid()));
    fs::remove_all(root_);
    for (const char* dir : {"inst/bin", "inst/etc", "inst/lib", "inst/ssl"}) fs::create_directories(root_ / dir);
    put("bin/reruzavazad", "old program", 0755);
    put("lib/index.html", "old page", 0640);
    put("lib/rootstore", "operator roots", 0644);
    put("etc/reruzavazad.conf", "download_host = mine\n", 0644);
    put("etc/config.data", "server data", 0600);
    put("ssl/192-0-2-10.pem", "server cert", 0644);
    // New files get their mode through the process's mask, so it is fixed for the test, and the
    // previous one is kept for TearDown to restore.
    umask_ = umask(022);
  }
  void TearDown() override {
    umask(umask_);
    fs::remove_all(root_);
  }
  std::string bin() const { return (root_ / "inst/bin").string(); }
  std::string at(const std::string& rel) const { return (root_ / "inst" / rel).string(); }
  void put(const std::string& rel, const std::string& data, mode_t mode) {
    std::ofstream(at(rel)) << data;
    // Sets the exact mode, which creating the file through a stream would leave to the mask.
    chmod(at(rel).c_str(), mode);
  }
  // A file that cannot be read compares as "<missing>", so the failed expectation shows the cause.
  std::string read(const std::string& rel) { return platform::ReadFile(at(rel)).value_or("<missing>"); }
  mode_t modeOf(const std::string& rel) {
    // lstat looks at a link itself and not at its target; a path that does not exist gives mode 0.
    struct stat st{};
    return lstat(at(rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Every path below the test's root, with the temporary files of a write.
  std::vector<std::string> tree() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) out.push_back(fs::relative(e.path(), root_).string());
    // Directory iteration has no fixed order, so the list is sorted to make listings from before
    // and after comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  mode_t umask_ = 0;
};

}  // namespace

// Program files are replaced or added, while the server's own files are passed over without
// failing the update. etc/config.key does not exist beforehand, so its absence afterwards shows
// that such a file is not even created.
TEST_F(Install, InstallsProgramFilesAndDirectoriesButNotTheServersOwn) {
  const auto archive = tarGz({
      {"reruzavazad/", 'd'},
      {"reruzavazad/bin/", 'd'},
      {"reruzavazad/bin/reruzavazad", 'f', "new program"},
      {"reruzavazad/lib/index.html", 'f', "new page"},
      {"reruzavazad/lib/soap/", 'd'},
      {"reruzavazad/lib/soap/getByOrderID.xml", 'f', "<template/>"},
      {"reruzavazad/lib/deep/er/", 'd'},
      {"reruzavazad/etc/config.data", 'f', "vendor data"},
      {"reruzavazad/etc/config.key", 'f', "vendor key"},
      {"reruzavazad/etc/reruzavazad.conf", 'f', "download_host = vendor\n"},
      {"reruzavazad/lib/rootstore", 'f', "vendor roots"},
      {"reruzavazad/ssl/192-0-2-10.pem", 'f', "vendor cert"},
      {"reruzavazad/ssl/NOTE.PEM", 'f', "upper case is no server file"},
  });
  ASSERT_TRUE(update::InstallArchive(archive, bin()));

  EXPECT_EQ(read("bin/reruzavazad"), "new program");
  // Unlike other files, the program does not keep its mode: it was 0755, and the archive says
  // 0644.
  EXPECT_EQ(modeOf("bin/reruzavazad"), 0700u);
  EXPECT_EQ(read("lib/index.html"), "new page");
  EXPECT_EQ(modeOf("lib/index.html"), 0640u);  // an existing file keeps its mode
  EXPECT_EQ(read("lib/soap/getByOrderID.xml"), "<template/>");
  EXPECT_EQ(modeOf("lib/soap/getByOrderID.xml"), 0644u);
  EXPECT_EQ(modeOf("lib/soap"), 0700u);
  EXPECT_EQ(modeOf("lib/deep"), 0700u);  // parents too
  EXPECT_EQ(modeOf("lib/deep/er"), 0700u);
  EXPECT_EQ(modeOf("bin"), 0755u);  // existing directories unchanged
  EXPECT_EQ(read("ssl/NOTE.PEM"), "upper case is no server file");
  EXPECT_EQ(read("etc/config.data"), "server data");
  EXPECT_FALSE(fs::exists(at("etc/config.key")));
  EXPECT_EQ(read("etc/reruzavazad.conf"), "download_host = mine\n");
  EXPECT_EQ(read("lib/rootstore"), "operator roots");
  EXPECT_EQ(read("ssl/192-0-2-10.pem"), "server cert");
  for (const auto& p : tree()) EXPECT_EQ(p.find(".reruzavazad-"), std::string::npos) << p;
}

// These entries are skipped and not treated as errors; the file behind them shows that reading
// goes on, and the unchanged page shows that the hard link did not touch its target.
TEST_F(Install, LinksAndSpecialFilesAreNeverMade) {
  const auto archive = tarGz({
      {"reruzavazad/lib/evil", 'l', "", "/etc/passwd"},
      {"reruzavazad/lib/hard", 'h', "", "reruzavazad/lib/index.html"},
      {"reruzavazad/lib/pipe", 'p'},
      {"reruzavazad/lib/after", 'f', "next entry"},
  });
  ASSERT_TRUE(update::InstallArchive(archive, bin()));
  // symlink_status does not follow links, so even a link with a missing target would be noticed.
  for (const char* rel : {"lib/evil", "lib/hard", "lib/pipe"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(at(rel)))) << rel;
  EXPECT_EQ(read("lib/after"), "next entry");
  EXPECT_EQ(read("lib/index.html"), "old page");
}

// An archive without entries is a success that changes nothing.
TEST_F(Install, OnlyTheEndMarkerInstallsNothing) {
  const auto before = tree();
  ASSERT_TRUE(update::InstallArchive(tarGz({}), bin()));
  EXPECT_EQ(tree(), before);
}

TEST_F(Install, FailuresEndWithTheirLineAndLeaveNoPartialFile) {
  // The fixed seed makes every run the same. Random bytes hardly compress, so a cut at half the
  // archive falls inside the file's data.
  std::mt19937 random(7);
  std::string noise(300000, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  const auto big = tarGz({{"reruzavazad/lib/index.html", 'f', noise}});
  // Cut after an entry that is passed over, while advancing to the next.
  const auto tail = tarGz({{"reruzavazad/etc/passed-over.data", 'f', noise}, {"reruzavazad/lib/", 'd'}});
  // Error lines carry the resolved path, which differs from root_ where the temporary directory is
  // reached through a link.
  const std::string inst = fs::weakly_canonical(root_ / "inst").string();
  std::string methodSeven = big, unendedName = big.substr(0, 16);
  // Byte 2 of a gzip header is the method, and 8, deflate, is the value in common use; byte 3
  // holds the flags.
  methodSeven[2] = 7;
  unendedName[3] = 8;  // a file name follows the fixed part, and never ends
  // The ten fixed bytes are followed by these six, none of them a NUL, so the name is still open
  // when the input ends.
  unendedName.replace(10, 6, "nonul!");
  // An existing directory, then a header that fails its checksum, then a
  // sound entry that must not be installed after it.
  const std::string dirThenDamaged = tarHeader("reruzavazad/lib/", 0, '5') +
                                     tarHeader("reruzavazad/lib/x", 1, '0', false) + tarData("x") +
                                     tarHeader("reruzavazad/lib/y", 1) + tarData("y") + kTarEnd;

  struct Case {
    const char* what;
    std::string archive;
    std::string line;
    // When set, only the start of the error is compared and the rest of the line is left open.
    bool prefixOnly = false;
  };
  // The entry beyond the cap claims 300 << 20, or 314572800, bytes but brings a single block, so
  // it must be refused by the size in its header. Cutting 12 bytes from the other archive removes
  // the 8-byte gzip trailer and the last 4 bytes of compressed data.
  const std::vector<Case> cases = {
      {"above the installation", tarGz({{"reruzavazad/../../outside.txt", 'f', "x"}}),
       "Refused entry outside the installation: reruzavazad/../../outside.txt"},
      {"a sibling of the installation", tarGz({{"reruzavazad/../inst2/x", 'f', "x"}}),
       "Refused entry outside the installation: reruzavazad/../inst2/x"},
      {"no parent directory", tarGz({{"reruzavazad/nodir/file", 'f', "x"}}),
       "Error updating file: open " + inst + "/nodir/file: No such file or directory"},
      {"directory over a file", tarGz({{"reruzavazad/lib/index.html/", 'd'}}),
       "Error creating directory: reruzavazad/lib/index.html/"},
      {"not gzip", "plain text, not an archive", "Error reading update: gzip: invalid header"},
      {"gzip but not tar", gzipOf(std::string(2000, 'x')), "Error:Unrecognized archive format"},
      {"gzip of another method", methodSeven, "Error reading update: gzip: invalid header"},
      {"gzip name field without its end", unendedName, "Error reading update: gzip: invalid header"},
      {"damaged first tar header", gzipOf(tarHeader("reruzavazad/lib/x", 1, '0', false) + tarData("x") + kTarEnd),
       "Error:Unrecognized archive format"},
      {"damaged later tar header", gzipOf(dirThenDamaged), "Error:Damaged tar archive"},
      {"unpacks beyond the cap", gzipOf(tarHeader("reruzavazad/lib/big", 300u << 20) + tarData("x") + kTarEnd),
       "Error unpacking update: more than 256 MiB at reruzavazad/lib/big"},
      {"cut in the data", big.substr(0, big.size() / 2), "Read: unexpected error: ", true},
      {"cut in the first header", big.substr(0, 60), "Error:truncated gzip input"},
      {"cut between entries", tail.substr(0, tail.size() - 12), "Error:", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one installation, so each must leave it as it was for the next. The listing
    // starts at root_, so a file written to inst2 beside the installation would show too.
    const auto before = tree();
    auto done = update::InstallArchive(c.archive, bin());
    ASSERT_FALSE(done);
    if (c.prefixOnly)
      EXPECT_TRUE(done.error().starts_with(c.line)) << done.error();
    else
      EXPECT_EQ(done.error(), c.line);
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(read("lib/index.html"), "old page");
  }
}

TEST_F(Install, MissingProgramStopsWithTheRemovalLine) {
  // Without the old program its replacement fails at the removal step, and the new one must not
  // appear in its place either.
  fs::remove(at("bin/reruzavazad"));
  auto done = update::InstallArchive(tarGz({{"reruzavazad/bin/reruzavazad", 'f', "new"}}), bin());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Error removing file: remove " + fs::weakly_canonical(root_ / "inst").string() +
                              "/bin/reruzavazad: No such file or directory");
  EXPECT_FALSE(fs::exists(at("bin/reruzavazad")));
}

TEST_F(Install, ProgramIsRenamedAfterEveryOtherEntry) {
  // The program first, under another spelling of its name: an update that
  // fails after it leaves the old program, which repeats the update.
  const std::vector<Entry> release = {
      {"reruzavazad/bin/./reruzavazad", 'f', "new program"},
      {"reruzavazad/lib/index.html", 'f', "new page"},
  };
  // The added entry has no parent directory, so the update fails after the program and the page
  // have been read.
  auto failing = release;
  failing.emplace_back("reruzavazad/nodir/file", 'f', "x");
  ASSERT_FALSE(update::InstallArchive(tarGz(failing), bin()));
  EXPECT_EQ(read("bin/reruzavazad"), "old program");
  // An update is not undone as a whole: the page is already new although the program is still old.
  EXPECT_EQ(read("lib/index.html"), "new page");

  // The same release without the failing entry then completes over the half-updated tree.
  ASSERT_TRUE(update::InstallArchive(tarGz(release), bin()));
  EXPECT_EQ(read("bin/reruzavazad"), "new program");
  EXPECT_EQ(modeOf("bin/reruzavazad"), 0700u);
  for (const auto& p : tree()) EXPECT_EQ(p.find(".reruzavazad-"), std::string::npos) << p;
}

// Every member of the table is bound: one added to the struct and left out
// of the loading would be a null call in the middle of an update.
TEST(LibarchiveLoading, BindsEveryFunctionOfTheTable) {
  using Slot = void (*)();
  // The table is examined below as an array of function pointers, which needs its size to be a
  // whole number of them.
  static_assert(sizeof(update::libarchive::Api) % sizeof(Slot) == 0);
  update::libarchive::Api api{};
  ASSERT_TRUE(update::libarchive::Open(update::libarchive::Soname, api));
  Slot slots[sizeof api / sizeof(Slot)];
  // Copying the bytes covers members added later without naming them here.
  std::memcpy(slots, &api, sizeof api);
  for (size_t i = 0; i < std::size(slots); ++i) EXPECT_NE(slots[i], nullptr) << "member " << i;
}

// Two different failures: a library that does not load, and one that loads but lacks the first
// function looked up. Both must leave that member null.
TEST(LibarchiveLoading, LibraryMissingOrWithoutTheFunctionsIsAnError) {
  const struct {
    const char* soname;
    std::string start;  // the loader's own words follow
  } cases[] = {
      {"libarchive.so.999", "libarchive.so.999 could not be loaded: "},
      {"libc.so.6", "libc.so.6 lacks archive_read_new: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    update::libarchive::Api api{};
    auto opened = update::libarchive::Open(c.soname, api);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with(c.start)) << opened.error();
    // The loader's own reason has to follow the fixed start of the message.
    EXPECT_GT(opened.error().size(), c.start.size()) << "no reason given";
    EXPECT_EQ(api.archive_read_new, nullptr);
  }
}

// Paths are relative to the installation and case counts, so NOTE.PEM is not a server file. A
// key's backup may end in .bak or .bak.12 but not .bak.old, and reruzavazad.conf belongs to the
// server in etc/ but not in lib/.
TEST(ServerFiles, WhatTheInstallationHoldsOfTheServer) {
  const struct {
    const char* path;
    bool own;
  } cases[] = {
      {"ssl/127-0-0-1.key", true},      {"ssl/127-0-0-1.csr", true},     {"ssl/127-0-0-1-ca.pem", true},
      {"etc/delete.data", true},        {"etc/config.key", true},        {"etc/reruzavazad.conf", true},
      {"etc/.lock", true},              {"ssl/127-0-0-1.key.bak", true}, {"ssl/127-0-0-1.key.bak.12", true},
      {"lib/any.pem", true},            {"ssl/NOTE.PEM", false},         {"ssl/127-0-0-1.key.bak.old", false},
      {"lib/rootstore", true},          {"bin/reruzavazad", false},      {"lib/reruzavazad.conf", false},
      {"etc/.lockfile", false},         {"etc/deployed.data", true},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(layout::IsServerFile(c.path), c.own) << c.path;
}

// The root is the parent of the bin directory. The first "reruzavazad" is dropped from the name
// and the rest is resolved below the root, so "/etc/passwd" becomes /opt/app/etc/passwd. Only the
// final path decides: a name may leave the root and come back, but /opt/app2/x is refused although
// its text begins with /opt/app.
TEST(UpdateTarget, NameMapsBelowTheInstallation) {
  const struct {
    const char* name;
    const char* target;  // "" = refused
  } cases[] = {
      {"reruzavazad/lib/html/index.html", "/opt/app/lib/html/index.html"},
      {"reruzavazad/", "/opt/app"},
      {"reruzavazad", "/opt/app"},
      {"reruzavazad//bin/./reruzavazad", "/opt/app/bin/reruzavazad"},
      {"lib/reruzavazad/x", "/opt/app/lib/x"},  // the first occurrence goes, wherever it stands
      {"other/reruzavazad/x", "/opt/app/other/x"},
      {"/etc/passwd", "/opt/app/etc/passwd"},
      {"reruzavazad/lib/../../app/lib/x", "/opt/app/lib/x"},
      {"reruzavazad/..", ""},
      {"reruzavazad/../app2/x", ""},
      {"reruzavazad/../../../../etc/passwd", ""},
  };
  for (const auto& c : cases) {
    auto target = update::TargetOf("/opt/app/bin", c.name);
    // A refused name has no value and so compares as the empty string, the table's sign for a
    // refusal.
    EXPECT_EQ(target.value_or(""), c.target) << c.name;
  }
}

TEST(UpdateDescription, DecodesTheFirstValueWithMembersInAnyCase) {
  const std::string digest = "a9993e364706816aba3e25717850c26c9cd0d89d";
  const struct {
    const char* body;
    double version;
    const char* sha1;
  } good[] = {
      {R"({"Version": 0.27, "Sha1": "a9993e364706816aba3e25717850c26c9cd0d89d"})", 0.27, digest.c_str()},
      {R"({"version": 1, "sha1": "x", "Other": [1, {"a": 2}]} trailing garbage {)", 1, "x"},
      {R"({"VERSION": 0.3})", 0.3, "kept"},          // a missing member leaves its field
      {R"({"Version": null, "Sha1": null})", 9, "kept"},  // so does null
  };
  for (const auto& c : good) {
    // The starting values 9 and "kept" make it visible which fields the decoder left alone.
    update::updateInfo info{9, "kept"};
    ASSERT_TRUE(update::DecodeInfo(c.body, info)) << c.body;
    // Exact comparison works here because both sides are the double nearest to the same decimal
    // text.
    EXPECT_EQ(info.Version, c.version) << c.body;
    EXPECT_EQ(info.Sha1, c.sha1) << c.body;
  }
  // The error names a member as the body spells it, "Version" or "sha1". 1e999 is valid JSON but
  // beyond the range of a double.
  const struct {
    const char* body;
    const char* error;
  } bad[] = {
      {R"({"Version": "0.27"})", "member \"Version\" is string, not a number"},
      {R"({"sha1": 12})", "member \"sha1\" is number, not a string"},
      {R"([0.27])", "the description is array, not an object"},
      {"<!DOCTYPE html><html>404</html>", "parse error"},
      {"", "parse error"},
      {R"({"Version": 1e999})", "number overflow"},
  };
  for (const auto& c : bad) {
    update::updateInfo info{9, "kept"};
    auto done = update::DecodeInfo(c.body, info);
    ASSERT_FALSE(done) << c.body;
    EXPECT_NE(done.error().find(c.error), std::string::npos) << done.error();
    // A description that fails to decode must leave both fields as they were.
    EXPECT_EQ(info.Version, 9);
    EXPECT_EQ(info.Sha1, "kept");
  }
}

// Each byte gives two digits, zeros included: the digest of the empty string ends in the bytes 07
// and 09.
TEST(UpdateDescription, DigestIsLowerCaseHex) {
  EXPECT_EQ(platform::Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(platform::Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}
