#include "soap/mask.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace soap {

namespace {

constexpr std::string_view kMask = "***********";  // eleven asterisks
constexpr std::string_view kCdataStart = "<![CDATA[", kCdataEnd = "]]>";

using Span = std::pair<size_t, size_t>;  // [begin, end) of the raw text

// The text as a reader of the markup sees it, and for each of its bytes the
// span of the raw text that it comes from. A whole answer passes through
// here, so the map is kept by runs (a span per byte would cost sixteen times
// the answer): a run of plain bytes maps one to one from `raw`, a reference
// maps every byte it yields to the whole reference.
struct Decoded {
  struct Run {
    size_t at;    // first byte of `bytes` in the run
    size_t raw;   // where the run starts in the raw text
    size_t ends;  // a reference: the end of its raw text; plain bytes: 0
  };
  std::string bytes;
  std::vector<Run> runs;

  void add(std::string_view s, Span span) {
    const bool plain = s.size() == 1 && span.second == span.first + 1;
    const bool extends = plain && !runs.empty() && runs.back().ends == 0 &&
                         runs.back().raw + (bytes.size() - runs.back().at) == span.first;
    if (!extends) runs.push_back({bytes.size(), span.first, plain ? 0 : span.second});
    bytes += s;
  }

  // The raw span of byte `i` of `bytes`.
  Span from(size_t i) const {
    auto run = std::upper_bound(runs.begin(), runs.end(), i, [](size_t i, const Run& r) { return i < r.at; }) - 1;
    if (run->ends != 0) return {run->raw, run->ends};
    const size_t at = run->raw + (i - run->at);
    return {at, at + 1};
  }
};

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The character of a numeric reference's digits ("34", "x27"), if any.
std::optional<char32_t> numeric(std::string_view digits) {
  const bool hex = !digits.empty() && (digits[0] == 'x' || digits[0] == 'X');
  if (hex) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  char32_t c = 0;
  for (char d : digits) {
    const char lower = static_cast<char>(d | 0x20);
    int v = d >= '0' && d <= '9' ? d - '0' : hex && lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
    if (v < 0) return std::nullopt;
    c = c * (hex ? 16 : 10) + static_cast<char32_t>(v);
  }
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

// The reference that starts at `at` ("&amp;", "&#43;"): its text and its
// length in the raw text.
std::optional<std::pair<std::string, size_t>> reference(std::string_view raw, size_t at) {
  const size_t semi = raw.find(';', at);
  if (semi == std::string_view::npos || semi - at > 12) return std::nullopt;
  const std::string_view name = raw.substr(at + 1, semi - at - 1);
  const size_t length = semi - at + 1;
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [entity, c] : kEntities)
    if (name == entity) return std::pair{std::string(1, c), length};
  if (name.starts_with('#'))
    if (auto c = numeric(name.substr(1))) return std::pair{utf8(*c), length};
  return std::nullopt;
}

Decoded decode(std::string_view raw) {
  Decoded out;
  out.bytes.reserve(raw.size());
  bool cdata = false;
  for (size_t i = 0; i < raw.size();) {
    if (!cdata && raw.substr(i).starts_with(kCdataStart)) {
      cdata = true;
      i += kCdataStart.size();
    } else if (cdata && raw.substr(i).starts_with(kCdataEnd)) {
      cdata = false;
      i += kCdataEnd.size();
    } else if (auto ref = !cdata && raw[i] == '&' ? reference(raw, i) : std::nullopt) {
      out.add(ref->first, {i, i + ref->second});
      i += ref->second;
    } else {
      out.add(raw.substr(i, 1), {i, i + 1});
      ++i;
    }
  }
  return out;
}

// Where `password` stands in `text`, each occurrence once.
std::vector<size_t> occurrences(std::string_view text, std::string_view password) {
  std::vector<size_t> at;
  for (size_t i = text.find(password); i != std::string_view::npos; i = text.find(password, i + password.size()))
    at.push_back(i);
  return at;
}

}  // namespace

std::string MaskPassword(const std::string& text, const std::string& password) {
  if (password.empty()) return text;
  std::vector<Span> spans;
  for (size_t at : occurrences(text, password)) spans.emplace_back(at, at + password.size());
  const Decoded decoded = decode(text);
  for (size_t at : occurrences(decoded.bytes, password))
    spans.emplace_back(decoded.from(at).first, decoded.from(at + password.size() - 1).second);
  std::sort(spans.begin(), spans.end());

  std::string out;
  size_t done = 0;
  for (size_t i = 0; i < spans.size();) {
    auto [begin, end] = spans[i];
    // Spellings of one occurrence overlap: one mask for them all.
    for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
    out.append(text, done, begin - done).append(kMask);
    done = end;
  }
  return out.append(text, done);
}

}  // namespace soap
