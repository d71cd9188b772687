#include "input/input.h"

#include <re2/re2.h>

#include <cstdlib>
#include <memory>

#include "logger/logger.h"
#include "platform/terminal.h"
#include "platform/utf8.h"

namespace input {

namespace {

// One line of input, its line feed included. `ended` when nothing at all
// could be read: the input is at its end or unreadable, and every later read
// would find the same.
struct Line {
  std::string text;
  bool ended = false;
};

Line readLine(std::FILE* in) {
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&buf, &cap, in);
  std::unique_ptr<char, decltype(&std::free)> owned(buf, &std::free);
  if (n < 0) return {"", true};
  return {std::string(buf, static_cast<size_t>(n)), false};
}

void writePrompt(std::FILE* out, const std::string& prompt) {
  std::fputs(prompt.c_str(), out);
  std::fflush(out);
}

// The echo goes off before the prompt shows, so that nothing typed as soon
// as it appears is echoed.
Line readHidden(std::FILE* in, std::FILE* out, const std::string& prompt) {
  if (!platform::IsTerminal(fileno(in))) {
    writePrompt(out, prompt);
    return readLine(in);
  }
  Line line;
  {
    platform::EchoOff quiet(fileno(in));
    writePrompt(out, prompt);
    line = readLine(in);
  }
  // The operator's Enter was not echoed either: end the prompt's line.
  std::fputs("\n", out);
  std::fflush(out);
  return line;
}

}  // namespace

bool Matches(const std::string& format, const std::string& answer) {
  RE2 pattern(format, RE2::Quiet);
  return pattern.ok() && RE2::PartialMatch(answer, pattern);
}

Judged Judge(const Prompt& p, std::string_view typed) {
  std::string answer(platform::TrimSpace(typed));
  if (answer.empty() && !p.current.empty()) answer = p.current;
  // A current value taken over is judged like a typed one.
  if (!p.format.empty() && !answer.empty() && !Matches(p.format, answer)) return {Judged::Invalid, answer};
  if (p.optional || !answer.empty()) return {Judged::Accepted, answer};
  return {Judged::Missing, answer};
}

std::optional<std::string> Ask(std::FILE* in, std::FILE* out, const Prompt& p) {
  for (;;) {
    Line line;
    if (p.hide) {
      line = readHidden(in, out, p.name + " [***************]: ");
    } else {
      writePrompt(out, p.name + " [" + p.current + "]: ");
      line = readLine(in);
    }
    const Judged judged = Judge(p, line.text);
    if (judged.kind == Judged::Accepted) return judged.value;
    if (judged.kind == Judged::Invalid) {
      std::fputs((" * Invalid " + p.name + " format, should match " + p.format + "\n").c_str(), out);
      std::fflush(out);
    }
    if (line.ended) return std::nullopt;
  }
}

std::string getInput(const std::string& name, const std::string& format, const std::string& current, bool optional,
                     bool hide) {
  auto answer = Ask(stdin, stdout, Prompt{name, format, current, optional, hide});
  if (answer) return *answer;
  // The prompt's line is still open on the console.
  std::fputs("\n", stdout);
  std::fflush(stdout);
  logger::Fail("Standard input ended without an acceptable answer to \"" + name + "\"");
}

std::string GetRequired(const std::string& name, const std::string& format, const std::string& current) {
  return getInput(name, format, current, false, false);
}

std::string GetOptional(const std::string& name, const std::string& format, const std::string& current) {
  return getInput(name, format, current, true, false);
}

std::string GetPassword(const std::string& name, const std::string& format, const std::string& current) {
  return getInput(name, format, current, false, true);
}

}  // namespace input
