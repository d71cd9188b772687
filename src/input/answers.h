// Answers files: the prompts' answers read from a file instead of the
// console, for a set-up that no one watches. "key = value" lines in the
// syntax of the installation's settings; which keys exist is the caller's.
// Nothing is read from standard input and nothing of an answer is shown.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "input/input.h"

namespace input {

struct AnswerLine {
  std::string value;
  int line = 0;
};

struct AnswersFile {
  std::string path;
  std::map<std::string, AnswerLine> values;
};

// Reads and checks the file at `path`: every line blank, a "#" comment or
// "key = value" with a key of `known`, each key once. A file that holds a key
// of `secret` must be readable by its owner only. The error says what is
// wrong (and on which line) without the path and without any value.
std::expected<AnswersFile, std::string> ReadAnswers(const std::string& path, const std::vector<std::string>& known,
                                                    const std::vector<std::string>& secret);

// The answer under `key`, judged as `prompt` judges a typed one: a missing key
// or an empty value is Enter (the current value stands). The error names the
// key and the reason, never the value.
std::expected<std::string, std::string> Answer(const AnswersFile& file, const std::string& key,
                                               const Prompt& prompt);

// The text of a file that holds a secret (such as a password kept apart from
// the answers): a regular file, readable by its owner only, trimmed of
// surrounding white space, one line. The error names the path.
std::expected<std::string, std::string> ReadSecretFile(const std::string& path);

}  // namespace input
