#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include "logger/logger.h"
#include "platform/files.h"

namespace update {

namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string errorText(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

std::string clean(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string installDirOf(const std::string& binDir) { return clean(binDir + "/.."); }

// The per-server files under ssl and etc: key, request, certificates and the
// data files. They end the same way in every installation.
bool serverEnding(std::string_view name) {
  for (std::string_view ending : {".pem", ".key", ".csr", ".data"})
    if (name.ends_with(ending)) return true;
  return false;
}

std::string unsupportedKind(archive_entry* hdr) {
  if (archive_entry_hardlink(hdr)) return "hard link";
  switch (archive_entry_filetype(hdr)) {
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

std::expected<void, std::string> writeEntry(archive* tr, const std::string& name, const std::string& target) {
  const bool executable = name == ExecutableEntry;
  // The running program is replaced by a new file, never rewritten in place;
  // a missing one means this is no installation of the program.
  struct stat st{};
  if (executable && lstat(target.c_str(), &st) != 0)
    return std::unexpected("Error removing file: remove " + target + ": " + std::strerror(errno));
  auto file = platform::PendingFile::Open(target, 0666);
  if (!file) return std::unexpected("Error updating file: " + file.error().text);
  char buffer[65536];
  for (;;) {
    const la_ssize_t n = archive_read_data(tr, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) return std::unexpected("Read: unexpected error: " + errorText(tr));
    if (auto w = file->Write(buffer, static_cast<size_t>(n)); !w)
      return std::unexpected("Error updating file: " + w.error().text);
  }
  if (executable)
    if (auto m = file->SetMode(0700); !m) return std::unexpected("Error setting permissions: " + m.error().text);
  if (auto c = file->Commit(); !c) return std::unexpected("Error updating file: " + c.error().text);
  logger::Plain("Updated " + name);
  return {};
}

}  // namespace

std::optional<std::string> targetOf(const std::string& binDir, const std::string& name) {
  std::string rest = name;
  if (auto at = rest.find("reruzavazad"); at != std::string::npos) rest.erase(at, 11);
  const std::string installDir = installDirOf(binDir);
  std::string target = clean(binDir + "/../" + rest);
  if (target == installDir || installDir == "/" || target.starts_with(installDir + "/")) return target;
  return std::nullopt;
}

std::expected<void, std::string> updateFile(archive_entry* hdr, archive* tr, const std::string& binDir) {
  const char* raw = archive_entry_pathname(hdr);
  const std::string name = raw ? raw : "";
  if (serverEnding(name)) return {};
  if (!raw) return std::unexpected(std::string("Refused entry without a readable name"));
  const auto target = targetOf(binDir, name);
  if (!target) return std::unexpected("Refused entry outside the installation: " + name);
  // The operator's service hosts are this server's own as well.
  const std::string installDir = installDirOf(binDir);
  if (*target == installDir + "/etc/reruzavazad.conf") return {};

  const auto type = archive_entry_filetype(hdr);
  if (!archive_entry_hardlink(hdr) && type == AE_IFDIR) {
    if (!makeDirectories(installDir, *target)) return std::unexpected("Error creating directory: " + name);
    return {};
  }
  if (!archive_entry_hardlink(hdr) && type == AE_IFREG) return writeEntry(tr, name, *target);
  // Links and special files are never made: a link could lead anywhere.
  logger::Plain("Not installing " + unsupportedKind(hdr) + " entry: " + name);
  return {};
}

std::expected<void, std::string> installArchive(const std::string& bytes, const std::string& binDir) {
  // libarchive would take plain bytes as well: only gzip is an update.
  if (!bytes.starts_with("\x1f\x8b")) return std::unexpected(std::string("Error reading update: gzip: invalid header"));
  std::unique_ptr<archive, ReadDeleter> owner(archive_read_new());
  archive* tr = owner.get();
  if (!tr) return std::unexpected(std::string("Error reading update: cannot create an archive reader"));
  archive_read_support_filter_gzip(tr);
  archive_read_support_format_tar(tr);
  // Opening reads the gzip header and the first tar header already.
  if (archive_read_open_memory(tr, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected("Error reading update: " + errorText(tr));
  for (;;) {
    archive_entry* hdr = nullptr;
    const int r = archive_read_next_header(tr, &hdr);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return std::unexpected("Error:" + errorText(tr));
    if (auto done = updateFile(hdr, tr, binDir); !done) return done;
  }
}

}  // namespace update
