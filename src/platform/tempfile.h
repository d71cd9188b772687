// The temporary files of whole-file writes (PendingFile): their naming, the
// removal of stale ones that a killed write left behind, and the sync of the
// directory that makes a rename over the target durable.
#pragma once

#include <expected>
#include <string>

namespace platform {

// The mkostemp pattern of a temporary file: ".reruzavazad-" and six letters
// or digits. The program's own name, so that files of other programs in a
// shared directory (a metrics collector's) are never taken for its own.
inline constexpr const char* kTemporaryPattern = ".reruzavazad-XXXXXX";

// True for the names the pattern gives.
bool IsTemporaryName(const std::string& name);

// Removes the regular files of `directory` that carry a temporary name;
// links, directories and other names are left alone.
void RemoveStaleTemporaryFiles(const std::string& directory);

// Makes the directory's entries durable; the error is the errno. A directory
// that cannot be opened for reading cannot be synced and counts as synced.
std::expected<void, int> SyncDirectory(const std::string& directory);

}  // namespace platform
