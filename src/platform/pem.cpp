#include "platform/pem.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/tls.h"

namespace platform {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// Decodes one block of text that starts with its BEGIN line and ends with
// its END line.
std::optional<PemBlock> decode(std::string_view block) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  std::unique_ptr<char, OpenSslFree> n(name), h(header);
  std::unique_ptr<unsigned char, OpenSslFree> d(data);
  if (!ok) return std::nullopt;
  return PemBlock{name, header && *header, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
}

// Position of the next BEGIN line at or after `from`, at the start of a line.
size_t nextBegin(std::string_view text, size_t from) {
  while (from < text.size()) {
    size_t at = text.find(kBegin, from);
    if (at == std::string_view::npos) return at;
    if (at == 0 || text[at - 1] == '\n') return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<PemBlock> PemBlocks(std::string_view text, size_t limit) {
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while (blocks.size() < limit) {
    size_t begin = nextBegin(text, pos);
    if (begin == std::string_view::npos) break;
    size_t typeStart = begin + kBegin.size();
    size_t lineEnd = text.find('\n', typeStart);
    if (lineEnd == std::string_view::npos) break;
    pos = lineEnd + 1;  // on any failure, search again after this BEGIN line
    size_t typeEnd = text.find(kDashes, typeStart);
    if (typeEnd == std::string_view::npos || typeEnd > lineEnd) continue;
    std::string endLine = "\n-----END " + std::string(text.substr(typeStart, typeEnd - typeStart)) + "-----";
    size_t end = text.find(endLine, lineEnd);
    if (end == std::string_view::npos) continue;
    size_t stop = text.find('\n', end + endLine.size());
    stop = stop == std::string_view::npos ? text.size() : stop + 1;
    if (auto block = decode(text.substr(begin, stop - begin))) {
      blocks.push_back(std::move(*block));
      pos = stop;
    }
  }
  return blocks;
}

std::expected<std::string, std::string> PemEncode(std::string_view type, std::string_view bytes) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  const std::string label(type);
  if (!bio || PEM_write_bio(bio.get(), label.c_str(), "", reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<long>(bytes.size())) <= 0)
    return std::unexpected("PEM encoding: " + OpenSSLError("unknown error"));
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace platform
