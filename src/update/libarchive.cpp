#include "update/libarchive.h"

#include "platform/dynlib.h"

namespace update::libarchive {

// Soname 13 has been libarchive's for the whole of 3.x: headers of another
// major version would type the table for a library this does not load.
static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000,
              "libarchive.so.13 is libarchive 3.x; the headers are of another version");

std::expected<void, std::string> Open(const char* soname, Api& api) {
  return platform::dynlib::OpenTable(soname, api, [](void* handle, Api& loaded) -> const char* {
    const char* missing = nullptr;
    // The member and the symbol are spelt by one name: neither can be bound
    // to the other's function.
#define RZ_BIND(function) \
  if (!missing && !platform::dynlib::Bind(handle, #function, loaded.function)) missing = #function
    RZ_BIND(archive_read_new);
    RZ_BIND(archive_read_free);
    RZ_BIND(archive_read_support_filter_gzip);
    RZ_BIND(archive_read_support_format_tar);
    RZ_BIND(archive_read_open_memory);
    RZ_BIND(archive_read_next_header);
    RZ_BIND(archive_read_data);
    RZ_BIND(archive_filter_bytes);
    RZ_BIND(archive_error_string);
    RZ_BIND(archive_entry_pathname);
    RZ_BIND(archive_entry_filetype);
    RZ_BIND(archive_entry_hardlink);
    RZ_BIND(archive_entry_size);
    RZ_BIND(archive_entry_size_is_set);
#undef RZ_BIND
    return missing;
  });
}

std::expected<const Api*, std::string> Load() {
  // Never unloaded: the reader's functions are called until the process ends.
  static Api api{};
  static const std::expected<const Api*, std::string> loaded = []() -> std::expected<const Api*, std::string> {
    if (auto opened = Open(Soname, api); !opened) return std::unexpected(opened.error());
    return &api;
  }();
  return loaded;
}

}  // namespace update::libarchive
