#include "update/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "layout/layout.h"
#include "logger/logger.h"
#include "platform/files.h"
#include "update/libarchive.h"

namespace update {

namespace {

using libarchive::Api;

std::string errorText(const Api& lib, archive* a) {
  const char* text = lib.archive_error_string(a);
  return text ? text : "unknown archive error";
}

std::string clean(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string installDirOf(const std::string& binDir) { return clean(binDir + "/.."); }

std::string unsupportedKind(const Api& lib, archive_entry* hdr) {
  if (lib.archive_entry_hardlink(hdr)) return "hard link";
  switch (lib.archive_entry_filetype(hdr)) {
    case AE_IFLNK: return "symbolic link";
    case AE_IFCHR: return "character device";
    case AE_IFBLK: return "block device";
    case AE_IFIFO: return "named pipe";
    case AE_IFSOCK: return "socket";
    default: return "unknown type";
  }
}

// Creates `target` and its missing parents below the installation directory.
// The owner needs the search bit to enter them, so 0700 rather than 0600.
bool makeDirectories(const std::string& installDir, const std::string& target) {
  std::string path = installDir;
  const std::string rest = target.substr(installDir.size());
  for (const auto& part : std::filesystem::path(rest)) {
    if (part.empty() || part == "/") continue;
    path += (path.ends_with('/') ? "" : "/") + part.string();
    if (mkdir(path.c_str(), 0700) == 0) continue;
    struct stat st{};
    if (errno != EEXIST || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

using Done = std::expected<void, std::string>;

// Hands the entry's data to `take`, piece by piece.
Done copyEntry(const Api& lib, archive* tr, const std::function<Done(const char*, size_t)>& take) {
  char buffer[65536];
  for (;;) {
    const la_ssize_t n = lib.archive_read_data(tr, buffer, sizeof buffer);
    if (n == 0) return {};
    if (n < 0) return std::unexpected("Read: unexpected error: " + errorText(lib, tr));
    if (auto taken = take(buffer, static_cast<size_t>(n)); !taken) return taken;
  }
}

Done writeTo(platform::PendingFile& file, const char* data, size_t size) {
  if (auto w = file.Write(data, size); !w) return std::unexpected("Error updating file: " + w.error().text);
  return {};
}

Done commit(platform::PendingFile& file, const std::string& name) {
  if (auto c = file.Commit(); !c) return std::unexpected("Error updating file: " + c.error().text);
  logger::Plain("Updated " + name);
  return {};
}

Done writeEntry(const Api& lib, archive* tr, const std::string& name, const std::string& target) {
  auto file = platform::PendingFile::Open(target, 0666);
  if (!file) return std::unexpected("Error updating file: " + file.error().text);
  if (auto copied = copyEntry(lib, tr, [&](const char* data, size_t size) { return writeTo(*file, data, size); }); !copied)
    return copied;
  return commit(*file, name);
}

// The running program is replaced by a new file, never rewritten in place.
Done installProgram(const Unpacking& state) {
  auto file = platform::PendingFile::Open(state.installDir + "/bin/reruzavazad", 0700);
  if (!file) return std::unexpected("Error updating file: " + file.error().text);
  if (auto w = writeTo(*file, state.program->data(), state.program->size()); !w) return w;
  if (auto m = file->SetMode(0700); !m) return std::unexpected("Error setting permissions: " + m.error().text);
  return commit(*file, state.programName);
}

// The target's path below the installation directory, "" for the directory
// itself.
std::string relativeOf(const std::string& installDir, const std::string& target) {
  if (target == installDir) return "";
  return target.substr(installDir == "/" ? 1 : installDir.size() + 1);
}

// Unpacking beyond the cap is refused before the entry's data is read: its
// header tells its size, and what came before is counted by the reader.
std::expected<void, std::string> withinCap(const Api& lib, archive* tr, archive_entry* hdr) {
  const la_int64_t before = lib.archive_filter_bytes(tr, 0);
  const la_int64_t size = lib.archive_entry_size_is_set(hdr) ? lib.archive_entry_size(hdr) : 0;
  if (before < 0 || size < 0 || static_cast<uint64_t>(before) + static_cast<uint64_t>(size) > kMaxUnpackedBytes) {
    const char* name = lib.archive_entry_pathname(hdr);
    return std::unexpected("Error unpacking update: more than " + std::to_string(kMaxUnpackedBytes >> 20) +
                           " MiB at " + (name ? name : "an entry without a name"));
  }
  return {};
}

// True when `bytes` begin with a whole gzip member header (RFC 1952): the
// magic, the deflate method, no reserved flag, and the optional fields that
// its flags announce. What follows it is the archive's, damaged or not.
bool GzipHeader(const std::string& bytes) {
  enum : unsigned char { kHcrc = 2, kExtra = 4, kName = 8, kComment = 16, kReserved = 0xe0 };
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() < 10 || at(0) != 0x1f || at(1) != 0x8b || at(2) != 8 || (at(3) & kReserved)) return false;
  const unsigned char flags = at(3);
  size_t pos = 10;
  if (flags & kExtra) {
    if (pos + 2 > bytes.size()) return false;
    pos += 2 + (at(pos) | size_t{at(pos + 1)} << 8);
  }
  for (unsigned char text : {kName, kComment}) {
    if (!(flags & text) || pos > bytes.size()) continue;
    const size_t end = bytes.find('\0', pos);
    if (end == std::string::npos) return false;
    pos = end + 1;
  }
  if (flags & kHcrc) pos += 2;
  return pos <= bytes.size();
}

}  // namespace

std::optional<std::string> TargetOf(const std::string& binDir, const std::string& name) {
  std::string rest = name;
  if (auto at = rest.find("reruzavazad"); at != std::string::npos) rest.erase(at, 11);
  const std::string installDir = installDirOf(binDir);
  std::string target = clean(binDir + "/../" + rest);
  if (target == installDir || installDir == "/" || target.starts_with(installDir + "/")) return target;
  return std::nullopt;
}

Done updateFile(archive_entry* hdr, archive* tr, Unpacking& state) {
  const Api& lib = *state.lib;
  const char* raw = lib.archive_entry_pathname(hdr);
  const std::string name = raw ? raw : "";
  // The server's own files are passed over without a line: by the name as
  // it stands, and below by what it lands on, however it is spelt.
  if (layout::IsServerFile(name)) return {};
  if (!raw) return std::unexpected(std::string("Refused entry without a readable name"));
  const auto target = TargetOf(state.binDir, name);
  if (!target) return std::unexpected("Refused entry outside the installation: " + name);
  const std::string relative = relativeOf(state.installDir, *target);
  if (layout::IsServerFile(relative)) return {};

  const auto type = lib.archive_entry_filetype(hdr);
  if (!lib.archive_entry_hardlink(hdr) && type == AE_IFDIR) {
    if (!makeDirectories(state.installDir, *target)) return std::unexpected("Error creating directory: " + name);
    return {};
  }
  if (!lib.archive_entry_hardlink(hdr) && type == AE_IFREG) {
    // Its temporary file would lie beside the installation.
    if (relative.empty()) return std::unexpected("Refused file entry for the installation directory: " + name);
    if (relative != "bin/reruzavazad") return writeEntry(lib, tr, name, *target);
    // A missing program means this is no installation of it.
    struct stat st{};
    if (lstat(target->c_str(), &st) != 0)
      return std::unexpected("Error removing file: remove " + *target + ": " + std::strerror(errno));
    std::string data;
    auto keep = [&](const char* piece, size_t size) -> Done {
      data.append(piece, size);
      return {};
    };
    if (auto copied = copyEntry(lib, tr, keep); !copied) return copied;
    state.program = std::move(data);
    state.programName = name;
    return {};
  }
  // Links and special files are never made: a link could lead anywhere.
  logger::Plain("Not installing " + unsupportedKind(lib, hdr) + " entry: " + name);
  return {};
}

std::expected<void, std::string> InstallArchive(const std::string& bytes, const std::string& binDir) {
  // libarchive would take plain bytes as well: only gzip is an update.
  if (!GzipHeader(bytes)) return std::unexpected(std::string("Error reading update: gzip: invalid header"));
  const auto loaded = libarchive::Load();
  if (!loaded) return std::unexpected("Error reading update: " + loaded.error());
  const Api& lib = **loaded;
  std::unique_ptr<archive, decltype(Api::archive_read_free)> owner(lib.archive_read_new(), lib.archive_read_free);
  archive* tr = owner.get();
  if (!tr) return std::unexpected(std::string("Error reading update: cannot create an archive reader"));
  lib.archive_read_support_filter_gzip(tr);
  lib.archive_read_support_format_tar(tr);
  // Opening reads the first tar header already: past a sound gzip header,
  // every failure is a damaged archive.
  if (lib.archive_read_open_memory(tr, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected("Error:" + errorText(lib, tr));
  Unpacking state{binDir, installDirOf(binDir), std::nullopt, {}, &lib};
  for (;;) {
    archive_entry* hdr = nullptr;
    const int r = lib.archive_read_next_header(tr, &hdr);
    if (r == ARCHIVE_EOF) break;
    // A header that fails its checksum comes back as a retry: never an entry.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected("Error:" + errorText(lib, tr));
    if (auto fits = withinCap(lib, tr, hdr); !fits) return fits;
    if (auto done = updateFile(hdr, tr, state); !done) return done;
  }
  if (state.program) return installProgram(state);
  return {};
}

}  // namespace update
