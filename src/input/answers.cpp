/*
 * Turns a file of "key = value" lines into a map of checked answers, and later judges single
 * answers out of that map. ReadAnswers and ReadSecretFile both take text and mode from
 * readRegular, and both turn down a secret that group or others may read. Answer touches no file:
 * it passes the mapped value, or an empty string, to Judge, so that a file's answers meet the same
 * rules as typed ones. Failures travel back as text in std::expected, and the caller decides what
 * to do with them.
 */
#include "input/answers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/utf8.h"

namespace input {

namespace {

// An answers file is a screenful of lines: anything much larger is not one.
constexpr off_t kLimit = 64 * 1024;

struct Opened {
  std::string text;
  mode_t mode = 0;
};

// Reads a regular file whole and tells its permission bits, both from one
// open descriptor, so that the mode judged is that of the bytes read. A FIFO
// or a device is refused before it could block or never end.
std::expected<Opened, std::string> readRegular(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO that has no writer return at once, so that the type test
  // below is reached. O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::string("cannot be opened: ") + std::strerror(errno));
  // Closes the descriptor on every return below. The error texts are built before the destructor
  // runs, so close cannot disturb the errno they report.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string("cannot be examined: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("is not a regular file");
  if (st.st_size > kLimit) return std::unexpected("is larger than " + std::to_string(kLimit) + " bytes");
  Opened out{std::string(), st.st_mode};
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("cannot be read: ") + std::strerror(errno));
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
    // The size from fstat is only a first test: a file can grow while it is read. This one bounds
    // the memory used to the limit plus one buffer.
    if (out.text.size() > static_cast<size_t>(kLimit))
      return std::unexpected("is larger than " + std::to_string(kLimit) + " bytes");
  }
  return out;
}

// The mask drops the file type bits, so a regular file's 0100644 shows as "0644".
std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool othersRead(mode_t mode) { return (mode & (S_IRGRP | S_IROTH)) != 0; }

bool contains(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

std::string lineText(int line) { return "line " + std::to_string(line) + ": "; }

}  // namespace

std::expected<AnswersFile, std::string> ReadAnswers(const std::string& path, const std::vector<std::string>& known,
                                                    const std::vector<std::string>& secret) {
  auto opened = readRegular(path);
  if (!opened) return std::unexpected(opened.error());
  AnswersFile file{path, {}};
  bool holdsSecret = false;
  std::string_view rest = opened->text;
  // The count goes up in the loop header, so lines skipped by "continue" still count and errors
  // name the line an editor shows. A final line feed leaves the rest empty and adds no line.
  for (int number = 1; !rest.empty(); ++number) {
    const auto end = rest.find('\n');
    const std::string_view line = platform::TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    // The settings' reader passes over a line without "=": in answers it is
    // a slip that would silently lose an answer.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::unexpected(lineText(number) + "not \"key = value\"");
    // Only the first "=" divides the line: "a = b=c" gives key "a" and value "b=c".
    const std::string key(platform::TrimSpace(line.substr(0, eq)));
    if (!contains(known, key)) return std::unexpected(lineText(number) + "unknown key " + platform::Quote(key));
    if (auto seen = file.values.find(key); seen != file.values.end())
      return std::unexpected(lineText(number) + key + " is given again (first on line " +
                             std::to_string(seen->second.line) + ")");
    file.values[key] = {std::string(platform::TrimSpace(line.substr(eq + 1))), number};
    // Naming a secret key is enough, even with an empty value. The mode is judged after the loop,
    // so a faulty line is reported first.
    holdsSecret = holdsSecret || contains(secret, key);
  }
  if (holdsSecret && othersRead(opened->mode))
    return std::unexpected("it holds a password and can be read by other users (mode " + modeText(opened->mode) +
                           "); make it readable by its owner only (chmod 600)");
  return file;
}

std::expected<std::string, std::string> Answer(const AnswersFile& file, const std::string& key, const Prompt& prompt) {
  const auto given = file.values.find(key);
  const bool answered = given != file.values.end() && !given->second.value.empty();
  // An empty string makes Judge fall back on the prompt's current value, so Invalid can concern
  // either text; the two messages below tell which.
  const Judged judged = Judge(prompt, answered ? given->second.value : std::string());
  switch (judged.kind) {
    case Judged::Accepted:
      return judged.value;
    case Judged::Invalid:
      if (answered)
        return std::unexpected(lineText(given->second.line) + key + " does not match " + prompt.format);
      return std::unexpected(key + " is not given and the stored value does not match " + prompt.format);
    case Judged::Missing:
      break;
  }
  return std::unexpected(key + " is not given and nothing is stored");
}

std::expected<std::string, std::string> ReadSecretFile(const std::string& path) {
  const std::string named = "the file " + platform::Quote(path) + " ";
  auto opened = readRegular(path);
  if (!opened) return std::unexpected(named + opened.error());
  if (othersRead(opened->mode))
    return std::unexpected(named + "can be read by other users (mode " + modeText(opened->mode) +
                           "); make it readable by its owner only (chmod 600)");
  const std::string_view text = platform::TrimSpace(opened->text);
  if (text.empty()) return std::unexpected(named + "is empty");
  // Trimming has already removed a final line feed, so one found here lies between two pieces of
  // text: "x\n" passes as "x", "x\ny" is refused.
  if (text.find('\n') != std::string_view::npos) return std::unexpected(named + "holds more than one line");
  return std::string(text);
}

}  // namespace input
