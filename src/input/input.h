// Console prompts: one value at a time, shown with its current value, read
// as one line of standard input, trimmed and checked against a pattern until
// the answer is acceptable.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace input {

// An empty `format` means any answer; `current` is offered as the default.
std::string GetRequired(const std::string& name, const std::string& format, const std::string& current);
std::string GetOptional(const std::string& name, const std::string& format, const std::string& current);
// Never shows the current value; on a terminal the answer is not echoed.
std::string GetPassword(const std::string& name, const std::string& format, const std::string& current);

// The routine behind the three: asks on standard input and output. When the
// input has ended and the prompt can never be satisfied, it stops the process
// with a message (exit status 1) rather than asking forever.
std::string getInput(const std::string& name, const std::string& format, const std::string& current, bool optional,
                     bool hide);

struct Prompt {
  std::string name;
  std::string format;
  std::string current;
  bool optional = false;
  bool hide = false;
};

// What a prompt makes of one answer as read: trimmed, the current value when
// it is empty, then judged. Accepted carries the value; Invalid means that it
// fails `format`; Missing that it is empty where the prompt needs an answer.
struct Judged {
  enum Kind { Accepted, Invalid, Missing } kind;
  std::string value;
};
Judged Judge(const Prompt& prompt, std::string_view typed);

// getInput over any pair of streams. No value when the input ended (or could
// not be read) before an acceptable answer came.
std::optional<std::string> Ask(std::FILE* in, std::FILE* out, const Prompt& prompt);

// True when the pattern finds a match in `answer` (the program's patterns are
// anchored, so the whole answer must match). A pattern that does not compile
// matches nothing.
bool Matches(const std::string& format, const std::string& answer);

}  // namespace input
