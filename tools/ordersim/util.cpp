/*
 * Formats and parses time stamps, makes random tokens, reads and replaces whole files, normalises
 * names and converts base64. The functions keep no state between calls, but some form pairs that
 * have to stay in step: parse_rfc3339() reads what rfc3339() writes, and base64_decode() undoes
 * base64_encode(). Parsing, decoding and file access report failure through nullopt or false, so
 * callers have to test the result.
 */
#include "util.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace ordersim {

std::string rfc3339(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  // Division truncates towards zero, so times before 1970 leave a negative remainder. For -1 ms,
  // secs is 0 and millis -1, which becomes second -1 plus 999 ms.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm local{};
  localtime_r(&secs, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const long off = local.tm_gmtoff / 60;
  char out[64];
  // The sign is printed apart from the absolute value, because an offset of -30 minutes has 0
  // whole hours and would lose its minus: it comes out as -00:30.
  std::snprintf(out, sizeof out, "%s.%03ld%c%02ld:%02ld", date, millis, off < 0 ? '-' : '+',
                (off < 0 ? -off : off) / 60, (off < 0 ? -off : off) % 60);
  return out;
}

std::optional<Clock::time_point> parse_rfc3339(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // %n stored how many characters the date and time took, so the fraction or zone is expected from
  // here on.
  std::size_t pos = static_cast<std::size_t>(consumed);
  long millis = 0;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t digits = 0;
    // Digits after the third are skipped, and shorter fractions are filled up below: .1234 gives
    // 123 ms and .5 gives 500 ms.
    for (++pos; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos, ++digits)
      if (digits < 3) millis = millis * 10 + (text[pos] - '0');
    for (; digits < 3; ++digits) millis *= 10;
  }
  long offset = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int h = 0, m = 0;
    if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d", &h, &m) != 2) return std::nullopt;
    offset = (h * 60 + m) * 60 * (text[pos] == '-' ? -1 : 1);
    // A sign and hh:mm take six characters. For a shorter form such as +1:00 this moves pos past
    // the end, and the length comparison below refuses the text.
    pos += 6;
  } else if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    pos += 1;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // The fields are local to the stated offset, so subtracting it gives UTC: 09:30 at +01:00 is
  // 08:30.
  const std::time_t utc = timegm(&tm) - offset;
  return Clock::from_time_t(utc) + std::chrono::milliseconds(millis);
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string random_digits(std::size_t n) {
  std::string raw(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n));
  // Without the unsigned cast, bytes from 128 up could give a negative remainder and a character
  // that is no digit.
  for (auto& c : raw) c = static_cast<char>('0' + static_cast<unsigned char>(c) % 10);
  return raw;
}

// An existing but empty file gives an empty string, not nullopt. Store::load() relies on the
// difference: nullopt means a first start, while empty text is a parse error.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

bool write_file_atomic(const std::filesystem::path& path, const std::string& data,
                       std::filesystem::perms mode) {
  auto tmp = path;
  // The temporary file lies beside the target, so the rename stays within one directory.
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << data;
    // Flushing here reports a failed write while the old file is still in place; the stream is
    // then closed at the end of this block, before the rename.
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::permissions(tmp, mode, ec);
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string dns_key(std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  return lower(std::move(name));
}

}  // namespace ordersim

#include <openssl/evp.h>

namespace ordersim {

std::string base64_encode(const std::string& raw) {
  // Each started group of three bytes gives four characters, and EVP_EncodeBlock adds a final NUL
  // that the resize drops: 4 bytes need 9 here and leave 8.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(const std::string& text) {
  std::string clean;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!clean.empty() && clean.back() == '=') --len;
  // One byte of data, as in TQ==, decodes to a count of 3, and the two padding characters bring it
  // down to 1.
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

}  // namespace ordersim
