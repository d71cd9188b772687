// The encrypted store: AES-256 block by block under the installation's key,
// the file replaced whole through platform::WriteFile.
#include "config/config.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "config/codec.h"
#include "logger/logger.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/tls.h"

namespace config {

// Saving turns a record into padded JSON, encrypts it and replaces the data file; loading reverses
// those steps into a record. Both directions go through one cipher routine and take the data and
// key paths from a StoreFiles, whose defaults are the installation's own files. Reading reports
// errors to its caller, while writing hands them to logger::Fail. The key must exist before a
// read, but the first save creates it.
Config Conf;

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kBlock = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string opensslError(const char* step) { return std::string(step) + ": " + platform::OpenSSLError("unknown error"); }

std::expected<void, std::string> checkKey(const std::string& key) {
  if (key.size() != kKeySize)
    return std::unexpected("invalid AES-256 key size " + std::to_string(key.size()) + ", want " +
                           std::to_string(kKeySize) + " bytes");
  return {};
}

// Runs `length` bytes of `in` through AES-256-ECB without padding into `out`.
std::expected<void, std::string> crypt(const std::string& key, bool encrypt, const char* in, size_t length,
                                       char* out) {
  // EVP_CipherInit_ex gets a bare pointer and reads 32 bytes through it, so the length has to be
  // settled first.
  if (auto ok = checkKey(key); !ok) return ok;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::unexpected(opensslError("cipher context"));
  auto raw = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, raw, nullptr, encrypt ? 1 : 0) != 1)
    return std::unexpected(opensslError("cipher set-up"));
  // Callers pass whole blocks only. With padding on, decryption would hold back the last block for
  // a final call, and the length check below would fail.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // Empty input returns only after the key set-up, so a key of the wrong size is still reported
  // for it.
  if (length == 0) return {};
  int written = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out), &written,
                       reinterpret_cast<const unsigned char*>(in), static_cast<int>(length)) != 1 ||
      static_cast<size_t>(written) != length)
    return std::unexpected(opensslError("cipher"));
  return {};
}

// The key of the installation; made at the first save when there is none, so
// that no key is ever built into the program.
std::string keyForWriting(const std::string& path) {
  auto key = LoadKey(path);
  if (key) return *key;
  // Only a missing file leads to a new key. Replacing one that exists but cannot be read would
  // leave the stored data undecryptable.
  if (!key.error().missing()) logger::Fail("Error reading configuration key:", key.error().text);
  auto made = platform::RandomPrintable(kKeySize);
  if (!made) logger::Fail("Error making configuration key:", made.error());
  // The key is on disk before the caller encrypts with it, so no data file is written under a key
  // that was not saved.
  if (auto saved = platform::WriteFile(path, *made, 0600); !saved)
    logger::Fail("Error writing configuration key:", saved.error().text);
  return *made;
}

}  // namespace

std::expected<std::string, std::string> EncryptBlocks(const std::string& key, const std::string& plain) {
  if (plain.size() % kBlock != 0) return std::unexpected("plain text is not whole blocks");
  std::string out(plain.size(), '\0');
  if (auto ok = crypt(key, true, plain.data(), plain.size(), out.data()); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<std::string, std::string> DecryptBlocks(const std::string& key, const std::string& data) {
  std::string out(data.size(), '\0');
  // For 35 bytes this gives 32: two blocks are decrypted and the last 3 bytes of the result stay
  // zero.
  const size_t whole = data.size() - data.size() % kBlock;
  if (auto ok = crypt(key, false, data.data(), whole, out.data()); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<std::string, platform::FileError> LoadKey(const std::string& path) {
  auto key = platform::ReadFile(path);
  // Only one line feed goes: a file of 32 characters and two line feeds yields 33 and fails the
  // size check.
  if (key && key->ends_with('\n')) key->pop_back();
  return key;
}

std::string KeyProblem(const std::string& key) {
  const std::string want = ", a key is " + std::to_string(kKeySize) + " printable ASCII characters";
  if (key.size() != kKeySize) return "it holds " + std::to_string(key.size()) + " characters" + want;
  for (size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    // Space (0x20) through tilde (0x7E) pass. The message gives the position counted from 1 and
    // not the character, so no part of the key reaches a log.
    if (c < 0x20 || c > 0x7E) return "character " + std::to_string(i + 1) + " is not printable" + want;
  }
  return {};
}

std::expected<void, std::string> ReadFrom(const StoreFiles& files, Config& into) {
  auto data = platform::ReadFile(files.data);
  if (!data) return std::unexpected(data.error().text);
  auto key = LoadKey(files.key);
  if (!key) return std::unexpected("configuration key: " + key.error().text);
  if (auto problem = KeyProblem(*key); !problem.empty()) return std::unexpected("configuration key: " + problem);
  auto plain = DecryptBlocks(*key, *data);
  if (!plain) return std::unexpected(plain.error());
  // A different but well-formed key decrypts without an error here, so the mismatch shows up as a
  // decoding error.
  return DecodeJson(*plain, into);
}

void WriteTo(const StoreFiles& files, const Config& config) {
  const std::string plain = PlainText(config);
  const std::string key = keyForWriting(files.key);
  auto sealed = EncryptBlocks(key, plain);
  if (!sealed)
    logger::Fail("Error: NewCipher(" + std::to_string(key.size()) + " bytes) = " + sealed.error());
  if (auto saved = platform::WriteFile(files.data, *sealed, 0600); !saved)
    logger::Fail("Error writing config file:", saved.error().text);
}

std::expected<void, std::string> CheckKey() {
  const std::string path = StoreFiles{}.key;
  auto key = LoadKey(path);
  // No key yet is the normal state before the first save, which makes one through keyForWriting.
  if (!key && key.error().missing()) return {};
  const std::string problem = key ? KeyProblem(*key) : key.error().text;
  if (problem.empty()) return {};
  return std::unexpected("The configuration key " + path + " cannot be used: " + problem);
}

std::string KeyExposure() {
  const std::string path = StoreFiles{}.key;
  struct stat st{};
  // Mode 0640 or 0604 gives the warning, 0600 does not; a failed stat counts as nothing to warn
  // about.
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return {};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "The configuration key " + path + " can be read by other users (mode " + mode +
         "): whoever reads it can decrypt the stored password; make it readable by its owner only (chmod 600)";
}

std::string DataFile() { return StoreFiles{}.data; }

bool Stored() {
  // A directory or a device in its place is no configuration: the dialogue
  // follows, and its save reports what stands in the way.
  struct stat st{};
  return stat(StoreFiles{}.data.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// When a member has the wrong type, Conf still takes the members that could be decoded, although
// an error is returned.
std::expected<void, std::string> Read() { return ReadFrom(StoreFiles{}, Conf); }

// Conf is not touched: it keeps its old values until the next Read.
void Write(const Config& config) { WriteTo(StoreFiles{}, config); }

}  // namespace config
