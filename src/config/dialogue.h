// The configuration dialogue: offers the stored values as defaults, asks for
// every value in a fixed order and saves the new record.
#pragma once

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

}  // namespace config
