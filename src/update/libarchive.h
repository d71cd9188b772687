// libarchive, loaded when an update is unpacked and not linked: only the
// unpacking uses it, a step that nearly every run never takes, while the
// library and what it pulls in (libxml2, ICU, the compressors, libacl) would
// cost every run their mapping, relocation and resident pages at start.
// This module owns the loading and the table of the functions the
// unpacking calls; libarchive's headers still give their types.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <expected>
#include <string>

namespace update::libarchive {

// The soname of libarchive 3.x, whose functions the table holds.
inline constexpr const char* Soname = "libarchive.so.13";

// One member per function, named and typed after it.
struct Api {
  decltype(&::archive_read_new) archive_read_new;
  decltype(&::archive_read_free) archive_read_free;
  decltype(&::archive_read_support_filter_gzip) archive_read_support_filter_gzip;
  decltype(&::archive_read_support_format_tar) archive_read_support_format_tar;
  decltype(&::archive_read_open_memory) archive_read_open_memory;
  decltype(&::archive_read_next_header) archive_read_next_header;
  decltype(&::archive_read_data) archive_read_data;
  decltype(&::archive_filter_bytes) archive_filter_bytes;
  decltype(&::archive_error_string) archive_error_string;
  decltype(&::archive_entry_pathname) archive_entry_pathname;
  decltype(&::archive_entry_filetype) archive_entry_filetype;
  decltype(&::archive_entry_hardlink) archive_entry_hardlink;
  decltype(&::archive_entry_size) archive_entry_size;
  decltype(&::archive_entry_size_is_set) archive_entry_size_is_set;
};

// The functions of Soname, loaded by the first call and kept, like its
// failure, for the rest of the process. The error reads "<soname> could not
// be loaded: <why>" or "<soname> lacks <function>: <why>".
std::expected<const Api*, std::string> Load();

// Load's work on any library, into `api`: a library that lacks a function
// is unloaded again. Open to tests, which name one that is missing or is
// another library.
std::expected<void, std::string> Open(const char* soname, Api& api);

}  // namespace update::libarchive
