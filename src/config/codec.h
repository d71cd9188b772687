// The byte form of the configuration store, below Read and Write: the JSON
// text of a record, its padded plain text, the block cipher, and the store
// under chosen file names. Separate so that tests can reach every layer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/config.h"
#include "layout/layout.h"
#include "platform/files.h"

namespace config {

// The compact JSON text of a record, members in field order.
std::string EncodeJson(const Config& config);

// The JSON text, a line feed, then blanks up to a multiple of 16 bytes.
std::string PlainText(const Config& config);

// Decodes the first JSON value of `buffer` into `into`; what follows the
// value is never looked at. A syntax error leaves `into` unchanged; a member
// whose value is not a string is an error too, but the members that could be
// decoded are stored.
std::expected<void, std::string> DecodeJson(std::string_view buffer, Config& into);

// AES-256 in electronic codebook mode, every 16-byte block by itself.
// Encryption needs whole blocks; decryption decrypts the whole blocks and
// leaves any shorter tail as zero bytes. The error is the cipher's own text.
std::expected<std::string, std::string> EncryptBlocks(const std::string& key, const std::string& plain);
std::expected<std::string, std::string> DecryptBlocks(const std::string& key, const std::string& data);

// The installation's key file as the store uses it: its bytes without one
// final line feed (an editor's or a hand copy's), or the error of reading it.
std::expected<std::string, platform::FileError> LoadKey(const std::string& path);

// What makes a key unusable, empty when it is 32 printable ASCII characters.
std::string KeyProblem(const std::string& key);

struct StoreFiles {
  std::string data = layout::ConfigFile();
  std::string key = layout::ConfigKeyFile();
};

// Read and Write over the given files.
std::expected<void, std::string> ReadFrom(const StoreFiles& files, Config& into);
void WriteTo(const StoreFiles& files, const Config& config);

}  // namespace config
