// The configuration dialogue: offers the stored values as defaults, asks for
// every value in a fixed order and saves the new record; and the same
// questions answered from an answers file, for a set-up without a console.
#pragma once

#include <expected>
#include <string>

namespace config {

// What the dialogue accepts, as the prompts show it in their Invalid line.
// The account name is PAR, digits, an underscore and at least one more
// character; the phones are a plus sign and digits only.
inline constexpr const char* kUserNameFormat = "^PAR[0-9]+\\_.+$";
inline constexpr const char* kEnvironmentFormat = "^(production|testing|staging)$";
inline constexpr const char* kCountryFormat = "^[A-Z]{2}$";
inline constexpr const char* kOrganizationPhoneFormat = "^\\+[\\d]{5,25}$";
inline constexpr const char* kContactPhoneFormat = "^\\+[\\d]{5,20}$";
inline constexpr const char* kEmailFormat = "^.+@.+\\..+$";

// Asks on the console and saves through Write; Conf is left as Read left it.
void Update();

// The dialogue's answers from the answers file at `path`: one "key = value"
// line per answer, keyed by the field's name as stored (UserName,
// Organization.Locality, Contact.Email, ...), or PasswordFile naming a file
// that holds the password. A missing key is Enter: the stored value stands.
// Every answer is judged as its prompt judges it, and the record saved is the
// one the dialogue saves for the same answers. The error (the key and what
// is wrong, never a value) comes before anything is written.
std::expected<void, std::string> UpdateFrom(const std::string& path);

}  // namespace config
