// Installation of a verified update archive: every entry of the
// gzip-compressed tar is mapped below the installation directory and
// installed by its type, sparing the server's own files. A failure comes
// back as the line that ends the update.
#pragma once

#include <expected>
#include <optional>
#include <string>

struct archive;
struct archive_entry;

namespace update {

// The entry of the program itself, written with mode 0700.
inline constexpr const char* ExecutableEntry = "reruzavazad/bin/reruzavazad";

// Where an entry lands when the working directory is `binDir`: the name
// without its first "reruzavazad", below binDir/.., cleaned lexically. Empty
// when that lies outside the installation directory (binDir/..).
std::optional<std::string> targetOf(const std::string& binDir, const std::string& name);

// Installs one entry, `tr` positioned at its data: a directory with its
// missing parents (0700), a regular file through a temporary file renamed
// over the target, then the "Updated" line. The server's own files are
// passed over without a line; links and other types with one.
std::expected<void, std::string> updateFile(archive_entry* hdr, archive* tr, const std::string& binDir);

// Reads the gzip-compressed tar in `bytes` and hands every entry, in archive
// order, to updateFile.
std::expected<void, std::string> installArchive(const std::string& bytes, const std::string& binDir);

}  // namespace update
