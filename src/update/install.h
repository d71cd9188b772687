// Installation of a verified update archive: every entry of the
// gzip-compressed tar is mapped below the installation directory and
// installed by its type, sparing the server's own files; the program itself
// is renamed into place last. A failure comes back as the line that ends
// the update.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

struct archive;
struct archive_entry;

namespace update {

namespace libarchive {
struct Api;
}

// What all entries together may unpack to, like the download itself: a
// small archive must not fill the disk.
inline constexpr std::size_t kMaxUnpackedBytes = 256u << 20;

// Where an entry lands when the working directory is `binDir`: the name
// without its first "reruzavazad", below binDir/.., cleaned lexically. Empty
// when that lies outside the installation directory (binDir/..).
std::optional<std::string> TargetOf(const std::string& binDir, const std::string& name);

// What an installation carries from one entry to the next.
struct Unpacking {
  std::string binDir;
  std::string installDir;
  // The program's new content and its entry name, written and renamed over
  // the running program after every other entry: an update cut short leaves
  // the old program, which repeats the update, or the whole release.
  std::optional<std::string> program;
  std::string programName;
  // The reader's functions, loaded when the first update is unpacked.
  const libarchive::Api* lib = nullptr;
};

// Installs one entry, `tr` positioned at its data: a directory with its
// missing parents (0700), a regular file through a temporary file renamed
// over the target, then the "Updated" line; the program's data is only
// taken up. Entries whose target is the server's own data are passed over
// without a line; links and other types with one. A file entry for the
// installation directory itself is refused: its temporary file would lie
// beside the installation.
std::expected<void, std::string> updateFile(archive_entry* hdr, archive* tr, Unpacking& state);

// Reads the gzip-compressed tar in `bytes`, hands every entry, in archive
// order, to updateFile, and installs the program after the last one. An
// entry that would take the unpacked size beyond kMaxUnpackedBytes ends the
// update before its data is read; so does a damaged tar header, and so,
// before anything is written, does a libarchive that cannot be loaded.
std::expected<void, std::string> InstallArchive(const std::string& bytes, const std::string& binDir);

}  // namespace update
