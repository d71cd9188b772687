/*
 * Turns the program's arguments into an Options value, or into the text to print when they do not
 * parse. The table kFlags drives both directions: Usage lists it, and ParseArgs looks each name up
 * in it to learn whether a value must follow. ParseArgs then hands name and value to assign, which
 * converts by kind and stores into the matching field. Options are applied from left to right, so
 * a repeated one overrides the earlier value, except -ip, which adds to its list. The first error
 * ends the parsing and the half-filled Options is dropped.
 */
#include "reruzavazad/options.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string_view>

#include "logger/logger.h"
#include "platform/utf8.h"

namespace reruzavazad {

bool ipAddr::Set(const std::string& value) {
  if (value.size() >= 7 && value.size() <= 15)
    list.push_back(value);
  else
    logger::Log(logger::Notice, "Invalid IP address given with '-ip'");
  return true;
}

std::string ipAddr::String() const { return logger::text(list); }

// Compares text, not numeric addresses, so an entry matches only when it is spelled exactly like
// the resolved address.
bool ipAddr::Exists(const std::string& value) const {
  return std::find(list.begin(), list.end(), value) != list.end();
}

namespace {

// The kind decides whether an option needs a value, how that value is parsed and which type word
// the listing shows.
enum class Kind { Text, Int, Bool, IpList };

// The defaultText is for the listing only; the value in force is the initializer in Options, so
// the two must be changed together.
struct Flag {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string_view defaultText;  // shown only when not the kind's empty value
};

// In alphabetical order, which is the order of the listing.
constexpr Flag kFlags[] = {
    {"answers", Kind::Text, "Read the answers of '-configure' or '-initiate' from this file instead of the console", ""},
    {"configure", Kind::Bool, "Update configuration", ""},
    {"dry-run", Kind::Bool, "Show what a run would change, without changing anything", ""},
    {"file", Kind::Text, "Location of the file with common names by line for source type 'text'", ""},
    {"https", Kind::Bool, "Use https for meta-tag verification", ""},
    {"initiate", Kind::Bool, "Order initial certificate to retrieve order id", ""},
    {"ip", Kind::IpList, "Add websites configured on this ip address", ""},
    {"json", Kind::Bool, "Write the status of '-status' as JSON", ""},
    {"orderid", Kind::Text, "Corvane Veltoria order id QRVO0000000000", ""},
    {"port", Kind::Int, "Add websites configured on this port", "443"},
    {"q", Kind::Bool, "Be quiet", ""},
    {"source", Kind::Text, "Retrieve list of common names from [apache,nginx,text]", "apache"},
    {"status", Kind::Bool, "Show the certificate, the deletion delay and the settings without changing anything", ""},
    {"v", Kind::Bool, "Verbose output", ""},
    {"version", Kind::Bool, "Print the program name and version", ""},
};

// Exact, case-sensitive match. The pointer refers to the static table and stays valid; nullptr
// means there is no such option.
const Flag* findFlag(std::string_view name) {
  for (const auto& flag : kFlags)
    if (flag.name == name) return &flag;
  return nullptr;
}

// The empty word for Bool tells Usage to print no type, as such an option needs no value.
std::string_view typeWord(Kind kind) {
  switch (kind) {
    case Kind::Text: return "string";
    case Kind::Int: return "int";
    case Kind::IpList: return "value";
    case Kind::Bool: return "";
  }
  return "";
}

// Only these spellings count: "yes" or "tRUE" gives nullopt, which assign reports as an error.
std::optional<bool> parseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// Decimal with an optional sign; the error word is what users of this option
// convention know ("parse error", "value out of range").
std::expected<int64_t, std::string> parseInt(std::string_view v) {
  std::string_view digits = v;
  // from_chars takes a minus sign but no plus, so the plus is removed here: "+443" gives 443. The
  // second test keeps "+-5" from passing as -5.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::unexpected("parse error");
  }
  int64_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec == std::errc::result_out_of_range) return std::unexpected("value out of range");
  // The end must be reached, so "443x" is a parse error although 443 was read; an empty value
  // fails through ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::unexpected("parse error");
  return out;
}

// A name or argument in an error line, escaped like a quoted value but
// without the quotes, so that the line stays one line.
std::string oneLine(std::string_view text) {
  const std::string quoted = platform::Quote(text);
  // Drops the quote character at each end of the quoted text.
  return quoted.substr(1, quoted.size() - 2);
}

std::string headedUsage(const std::string& program) {
  return "Usage of " + program + ":\n" + Usage();
}

ParseFailure failure(const std::string& line, const std::string& program) {
  return ParseFailure{line + "\n" + headedUsage(program)};
}

// A relative path named from the directory the program was started in: the
// run changes to its bin directory before the file is read.
std::string fromStartingDirectory(const std::string& path) {
  // An empty path stays empty, so it does not turn into the name of the starting directory.
  if (path.empty() || path.front() == '/') return path;
  std::error_code ec;
  auto whole = std::filesystem::absolute(path, ec);
  // When the current directory cannot be determined, the path is kept as given.
  return ec ? path : whole.string();
}

// Stores one value; returns the error line when it does not parse.
std::optional<std::string> assign(Options& o, const Flag& flag, const std::string& value) {
  std::string_view name = flag.name;
  // Each name tested below must match its kFlags entry: an option added to the table alone would
  // be accepted and its value silently dropped.
  if (flag.kind == Kind::Bool) {
    auto b = parseBool(value);
    if (!b) return "invalid boolean value " + platform::Quote(value) + " for -" + std::string(name) + ": parse error";
    if (name == "configure") o.configure = *b;
    if (name == "https") o.https = *b;
    if (name == "initiate") o.initiate = *b;
    if (name == "q") o.quiet = *b;
    if (name == "v") o.verbose = *b;
    if (name == "version") o.version = *b;
    if (name == "status") o.status = *b;
    if (name == "json") o.json = *b;
    if (name == "dry-run") o.dryRun = *b;
    return std::nullopt;
  }
  if (flag.kind == Kind::Int) {
    auto n = parseInt(value);
    if (!n) return "invalid value " + platform::Quote(value) + " for flag -" + std::string(name) + ": " + n.error();
    // Stored without a name test because port is the only Int option; a second one would need the
    // test.
    o.port = *n;
    return std::nullopt;
  }
  if (flag.kind == Kind::IpList) {
    // The result is not looked at: a rejected address is logged by Set and parsing goes on.
    o.ip.Set(value);
    return std::nullopt;
  }
  if (name == "source") o.source = value;
  if (name == "file") o.file = value;
  if (name == "orderid") o.orderid = value;
  if (name == "answers") o.answers = fromStartingDirectory(value);
  return std::nullopt;
}

}  // namespace

std::string Usage() {
  std::string out;
  for (const auto& flag : kFlags) {
    std::string entry = "  -" + std::string(flag.name);
    if (auto type = typeWord(flag.kind); !type.empty()) entry += " " + std::string(type);
    // One-letter booleans fit on one line with a tab; the rest go below.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += flag.help;
    if (!flag.defaultText.empty()) {
      if (flag.kind == Kind::Text)
        entry += " (default \"" + std::string(flag.defaultText) + "\")";
      else
        entry += " (default " + std::string(flag.defaultText) + ")";
    }
    out += entry + "\n";
  }
  return out;
}

std::expected<Options, ParseFailure> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  // Parsing starts at index 1, since args[0] is the program name used in the usage heading.
  const std::string program = args.empty() ? "reruzavazad" : args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Parsing stops at the first argument that is not an option.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // a lone "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    // Catches "---x", "-=x" and "--=x". It also ensures that the name cut at '=' below is not
    // empty.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return std::unexpected(failure("bad flag syntax: " + oneLine(arg), program));
    std::optional<std::string> value;
    // Splits at the first '=', so later ones stay in the value: "--file=a=b" gives file and "a=b".
    // With "-file=" the value is empty but present, and the next argument is not consumed.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* flag = findFlag(name);
    if (!flag) {
      // Asked only after the table lookup failed; help prints the listing without an error line,
      // yet still returns as a ParseFailure.
      if (name == "h" || name == "help") return std::unexpected(ParseFailure{headedUsage(program)});
      return std::unexpected(failure("flag provided but not defined: -" + oneLine(name), program));
    }
    // A Bool does not take the next argument: "-q false" sets quiet to true and then stops at
    // "false", so switching off needs "-q=false". Other kinds consume the next argument even when
    // it begins with a dash.
    if (!value) {
      if (flag->kind == Kind::Bool)
        value = "true";
      else if (i + 1 < args.size())
        value = args[++i];
      else
        return std::unexpected(failure("flag needs an argument: -" + name, program));
    }
    if (auto error = assign(o, *flag, *value)) return std::unexpected(failure(*error, program));
  }
  return o;
}

}  // namespace reruzavazad
