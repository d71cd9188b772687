/*
 * Finds PEM blocks in a text by their BEGIN and END lines, has OpenSSL decode them, and parses the
 * decoded bytes into certificates. PemBlocks is the common base: it skips what does not decode,
 * and the two certificate functions add their own strictness on top. AllCertificates makes up for
 * the skipping by comparing the number of blocks with the number of BEGIN lines. PemEncode goes
 * the other way, from bytes to text.
 */
#include "platform/pem.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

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
  // The BIO reads the caller's bytes in place, without a copy, so the block must outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  // OpenSSL allocated these three; they get owners before the result is checked, so that both ways
  // out free them.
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
    // The marker counts only at the start of the text or right after a line feed; one in the
    // middle of a line is stepped over.
    if (at == 0 || text[at - 1] == '\n') return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

// The DER certificates of `der`, one after another, none left over.
std::expected<std::vector<X509Ptr>, std::string> derCertificates(const std::string& der) {
  std::vector<X509Ptr> out;
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  while (p < end) {
    // d2i_X509 moves p past the certificate it parsed. Two certificates of 800 and 900 bytes take
    // p from 0 to 800 to 1700, which is the end; trailing bytes that do not parse fail the whole
    // block.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(end - p)));
    if (!cert) return std::unexpected(OpenSSLError("the PEM block does not hold certificates"));
    out.push_back(std::move(cert));
  }
  if (out.empty()) return std::unexpected(std::string("the PEM block is empty"));
  return out;
}

size_t beginLines(std::string_view text) {
  size_t count = 0;
  for (size_t at = nextBegin(text, 0); at != std::string_view::npos; at = nextBegin(text, at + 1)) ++count;
  return count;
}

}  // namespace

std::expected<std::vector<X509Ptr>, std::string> FirstBlockCertificates(std::string_view text) {
  // This is the first block that decodes, since PemBlocks passes over broken ones. Its type is not
  // looked at; the bytes alone decide.
  auto blocks = PemBlocks(text, 1);
  if (blocks.empty()) return std::unexpected(std::string("no PEM block"));
  return derCertificates(blocks.front().bytes);
}

std::expected<std::vector<X509Ptr>, std::string> AllCertificates(std::string_view text) {
  auto blocks = PemBlocks(text);
  if (blocks.empty()) return std::unexpected(std::string("no PEM block"));
  // With three BEGIN lines and a broken second block, PemBlocks returns two blocks against a count
  // of three, and the text is refused.
  if (blocks.size() != beginLines(text)) return std::unexpected(std::string("a PEM block does not decode"));
  std::vector<X509Ptr> out;
  for (const auto& block : blocks) {
    if (block.type != "CERTIFICATE") return std::unexpected("a PEM block of type " + block.type);
    auto certs = derCertificates(block.bytes);
    if (!certs) return std::unexpected(certs.error());
    // derCertificates does not return an empty list, so any other size means several.
    if (certs->size() != 1) return std::unexpected(std::string("a PEM block holds more than one certificate"));
    out.push_back(std::move(certs->front()));
  }
  return out;
}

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
    // The closing dashes must stand on the BEGIN line itself, not somewhere further down.
    if (typeEnd == std::string_view::npos || typeEnd > lineEnd) continue;
    std::string endLine = "\n-----END " + std::string(text.substr(typeStart, typeEnd - typeStart)) + "-----";
    // The search starts at the line feed that ends the BEGIN line, because endLine begins with
    // one; an END line directly below is found too.
    size_t end = text.find(endLine, lineEnd);
    if (end == std::string_view::npos) continue;
    size_t stop = text.find('\n', end + endLine.size());
    stop = stop == std::string_view::npos ? text.size() : stop + 1;
    // A block without its END line may be matched with the END line of a later block of the same
    // type. If that span does not decode, pos still points just after the first BEGIN line, so the
    // later block gets its own try.
    if (auto block = decode(text.substr(begin, stop - begin))) {
      blocks.push_back(std::move(*block));
      pos = stop;
    }
  }
  return blocks;
}

std::expected<std::string, std::string> PemEncode(std::string_view type, std::string_view bytes) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // OpenSSL wants a null-terminated label, which a string_view does not promise.
  const std::string label(type);
  if (!bio || PEM_write_bio(bio.get(), label.c_str(), "", reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<long>(bytes.size())) <= 0)
    return std::unexpected("PEM encoding: " + OpenSSLError("unknown error"));
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own memory, so the bytes are copied out before the BIO is freed on
  // return.
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace platform
