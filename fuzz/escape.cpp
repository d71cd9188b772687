// Any bytes in a name, a subject, a setting or a message: the status report
// (text and JSON) and the log's lines come out as valid text that holds no
// control character of theirs, and the JSON parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "platform/utf8.h"
#include "reruzavazad/status.h"

namespace {

// Valid UTF-8 without a control character but those in `allowed`.
void requireShown(std::string_view text, std::string_view allowed) {
  if (!platform::ValidUtf8(text)) std::abort();
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t len = platform::DecodeUtf8(text, i, c);
    const bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
    if (control && allowed.find(static_cast<char>(c)) == std::string_view::npos) std::abort();
    i += len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // Three values from the input: its halves and the whole.
  const std::string a = bytes.substr(0, size / 2), b = bytes.substr(size / 2);
  nlohmann::ordered_json report;
  report["certificates"] = {{{"path", "../ssl/192-0-2-10.pem"}, {"subject", a}, {"names", {a, b}},
                             {"not_after", "2030-01-01T00:00:00Z"}, {"days_left", 3}, {"key_error", bytes}}};
  report["deletion_delay"] = {{{"name", b}, {"runs_counted", 1}, {"runs_left", 6}, {"at_the_end", "cancel"}}};
  report["settings"] = {{"environment", a}, {"deploy_hook", bytes}};
  report["order"] = {{"id", b}, {"names", {{{"name", bytes}, {"status", 3}, {"state", "approved_issued"}}}}};

  const std::string json = reruzavazad::ReportText(report, true);
  for (char c : json)
    if (c != '\n' && (c < 0x20 || c > 0x7E)) std::abort();  // ASCII, a terminal's plain text
  if (!nlohmann::json::accept(json)) std::abort();
  // The program's own column separators and line ends, nothing else.
  requireShown(reruzavazad::ReportText(report, false), "\t\n");

  const std::string line = logger::SyslogLine(4, 1, 0, bytes);
  if (line.empty() || line.back() != '\n') std::abort();
  requireShown(std::string_view(line).substr(0, line.size() - 1), "");
  const std::string shown = platform::Visible(bytes);
  if (platform::Visible(shown) != shown) std::abort();
  return 0;
}
