#include "config/dialogue.h"

#include <cstdio>
#include <filesystem>
#include <vector>

#include "config/config.h"
#include "input/answers.h"
#include "input/input.h"

namespace config {

namespace {

enum class Ask { Required, Optional, Password };

// One question of the dialogue: the field it fills, named as the file stores
// it (which is also its key in an answers file), and the lines shown before it.
struct Question {
  const char* key;
  const char* label;
  const char* format;
  Ask ask;
  std::string& (*field)(Config&);
  const char* before = nullptr;
};

constexpr const char* kIntro =
    "\n"
    "To access the Corvane systems you need an API user name and password. Please ask your account manager for "
    "these details and make sure that your server is whitelisted to access the API.\n"
    " * If your are updating the configuration you can keep existing values (including the password) by pressing "
    "enter.\n"
    "\n";
constexpr const char* kOrganizationIntro =
    "\n"
    "Please provide the organization details (from the company that is maintaining this server) as listed in the "
    "company register.\n"
    "\n";
constexpr const char* kContactIntro =
    "\n"
    "Now you need to provide the contact information of a manager or director of the company.\n"
    "\n";

// In the order of the dialogue. The organisational unit is never asked for,
// so a record built from the answers drops a stored one.
const Question kQuestions[] = {
    {"UserName", "User name", kUserNameFormat, Ask::Required, [](Config& c) -> std::string& { return c.UserName; },
     kIntro},
    {"Password", "Password", "", Ask::Password, [](Config& c) -> std::string& { return c.Password; }},
    {"Environment", "Environment (e.g. production, testing, staging)", kEnvironmentFormat, Ask::Required,
     [](Config& c) -> std::string& { return c.Environment; }},
    {"Organization.Organization", "Company Name", "", Ask::Required,
     [](Config& c) -> std::string& { return c.Organization.Organization; }, kOrganizationIntro},
    {"Organization.AddressLine1", "Street 1", "", Ask::Required,
     [](Config& c) -> std::string& { return c.Organization.AddressLine1; }},
    {"Organization.AddressLine2", "Street 2", "", Ask::Optional,
     [](Config& c) -> std::string& { return c.Organization.AddressLine2; }},
    {"Organization.AddressLine3", "Street 3", "", Ask::Optional,
     [](Config& c) -> std::string& { return c.Organization.AddressLine3; }},
    {"Organization.Locality", "Locality", "", Ask::Required,
     [](Config& c) -> std::string& { return c.Organization.Locality; }},
    {"Organization.StateOrProvince", "State or Province", "", Ask::Required,
     [](Config& c) -> std::string& { return c.Organization.StateOrProvince; }},
    {"Organization.PostalCode", "Postal code", "", Ask::Required,
     [](Config& c) -> std::string& { return c.Organization.PostalCode; }},
    {"Organization.Country", "Country (e.g. US)", kCountryFormat, Ask::Required,
     [](Config& c) -> std::string& { return c.Organization.Country; }},
    {"Organization.Phone", "Phone", kOrganizationPhoneFormat, Ask::Required,
     [](Config& c) -> std::string& { return c.Organization.Phone; }},
    {"Contact.FirstName", "First name", "", Ask::Required,
     [](Config& c) -> std::string& { return c.Contact.FirstName; }, kContactIntro},
    {"Contact.LastName", "Last name", "", Ask::Required, [](Config& c) -> std::string& { return c.Contact.LastName; }},
    {"Contact.Phone", "Phone", kContactPhoneFormat, Ask::Required,
     [](Config& c) -> std::string& { return c.Contact.Phone; }},
    {"Contact.Email", "Email", kEmailFormat, Ask::Required, [](Config& c) -> std::string& { return c.Contact.Email; }},
};

// The password may stand in a file of its own instead of the answers file.
constexpr const char* kPasswordFileKey = "PasswordFile";
constexpr const char* kPasswordKey = "Password";

input::Prompt prompt(const Question& q, const std::string& current) {
  return {q.label, q.format, current, q.ask == Ask::Optional, q.ask == Ask::Password};
}

void say(const char* lines) {
  std::fputs(lines, stdout);
  std::fflush(stdout);
}

// The stored record as the defaults; one that cannot be read just means no
// defaults to offer.
Config stored() {
  (void)Read();
  return Conf;
}

// Takes the password from PasswordFile into the answers, where it is then
// judged like one written there.
std::expected<void, std::string> takePasswordFile(input::AnswersFile& file) {
  auto named = file.values.find(kPasswordFileKey);
  if (named == file.values.end()) return {};
  if (file.values.contains(kPasswordKey))
    return std::unexpected("Password and PasswordFile are both given; give one of them");
  // A relative name is taken beside the answers file that gives it.
  std::filesystem::path where = named->second.value;
  if (where.is_relative()) where = std::filesystem::path(file.path).parent_path() / where;
  auto password = input::ReadSecretFile(where.string());
  if (!password) return std::unexpected("PasswordFile: " + password.error());
  file.values[kPasswordKey] = {*password, named->second.line};
  file.values.erase(named);
  return {};
}

}  // namespace

void Update() {
  Config old = stored();
  Config next;
  for (const Question& q : kQuestions) {
    if (q.before) say(q.before);
    const input::Prompt p = prompt(q, q.field(old));
    q.field(next) = input::getInput(p.name, p.format, p.current, p.optional, p.hide);
  }
  Write(next);
}

std::expected<void, std::string> UpdateFrom(const std::string& path) {
  std::vector<std::string> keys{kPasswordFileKey};
  for (const Question& q : kQuestions) keys.push_back(q.key);
  auto file = input::ReadAnswers(path, keys, {kPasswordKey});
  if (!file) return std::unexpected(file.error());
  if (auto taken = takePasswordFile(*file); !taken) return taken;

  Config old = stored();
  Config next;
  for (const Question& q : kQuestions) {
    auto answer = input::Answer(*file, q.key, prompt(q, q.field(old)));
    if (!answer) return std::unexpected(answer.error());
    q.field(next) = *answer;
  }
  Write(next);
  return {};
}

}  // namespace config
