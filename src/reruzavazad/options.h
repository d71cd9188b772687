// The command line: the option table, the repeatable -ip list (ipAddr), the
// parser with the platform's usual option syntax, and the usage listing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace reruzavazad {

// The addresses given with -ip, in command-line order. The first is the
// server's main address; the whole list is what resolved names must match.
struct ipAddr {
  std::vector<std::string> list;

  // Appends a value of 7 to 15 bytes; anything else is dropped with a notice.
  // Never fails, so a bad address does not stop the parsing.
  bool Set(const std::string& value);
  std::string String() const;
  bool Exists(const std::string& value) const;
  bool empty() const { return list.empty(); }
  const std::string& front() const { return list.front(); }
};

struct Options {
  std::string source = "apache";
  std::string file;
  std::string orderid;
  // The answers of -configure or -initiate, read instead of the console;
  // whole, since the run leaves the directory it was started in.
  std::string answers;
  ipAddr ip;
  int64_t port = 443;
  bool https = false;
  bool configure = false;
  bool initiate = false;
  bool verbose = false;
  bool quiet = false;
  bool version = false;
  bool status = false;
  bool json = false;
  bool dryRun = false;
};

// Why parsing stopped: the text for standard error (an error line and the
// headed listing, or the headed listing alone for -h); exit status 2.
struct ParseFailure {
  std::string output;
};

// The listing of every option, alphabetical, without the heading line.
std::string Usage();

std::expected<Options, ParseFailure> ParseArgs(const std::vector<std::string>& args);

}  // namespace reruzavazad
