#include "config/dialogue.h"

#include <cstdio>

#include "config/config.h"
#include "input/input.h"

namespace config {

namespace {

void say(const char* lines) {
  std::fputs(lines, stdout);
  std::fflush(stdout);
}

}  // namespace

void Update() {
  // A configuration that cannot be read just means no defaults to offer.
  (void)Read();
  const Config& old = Conf;

  say("\n"
      "To access the Corvane systems you need an API user name and password. Please ask your account manager for "
      "these details and make sure that your server is whitelisted to access the API.\n"
      " * If your are updating the configuration you can keep existing values (including the password) by pressing "
      "enter.\n"
      "\n");
  Config next;
  next.UserName = input::GetRequired("User name", kUserNameFormat, old.UserName);
  next.Password = input::GetPassword("Password", "", old.Password);
  next.Environment = input::GetRequired("Environment (e.g. production, testing, staging)", kEnvironmentFormat, old.Environment);

  say("\n"
      "Please provide the organization details (from the company that is maintaining this server) as listed in the "
      "company register.\n"
      "\n");
  // The organisational unit is never asked for, and a stored one is dropped.
  auto& org = next.Organization;
  const auto& was = old.Organization;
  org.Organization = input::GetRequired("Company Name", "", was.Organization);
  org.AddressLine1 = input::GetRequired("Street 1", "", was.AddressLine1);
  org.AddressLine2 = input::GetOptional("Street 2", "", was.AddressLine2);
  org.AddressLine3 = input::GetOptional("Street 3", "", was.AddressLine3);
  org.Locality = input::GetRequired("Locality", "", was.Locality);
  org.StateOrProvince = input::GetRequired("State or Province", "", was.StateOrProvince);
  org.PostalCode = input::GetRequired("Postal code", "", was.PostalCode);
  org.Country = input::GetRequired("Country (e.g. US)", kCountryFormat, was.Country);
  org.Phone = input::GetRequired("Phone", kOrganizationPhoneFormat, was.Phone);

  say("\n"
      "Now you need to provide the contact information of a manager or director of the company.\n"
      "\n");
  auto& contact = next.Contact;
  contact.FirstName = input::GetRequired("First name", "", old.Contact.FirstName);
  contact.LastName = input::GetRequired("Last name", "", old.Contact.LastName);
  contact.Phone = input::GetRequired("Phone", kContactPhoneFormat, old.Contact.Phone);
  contact.Email = input::GetRequired("Email", kEmailFormat, old.Contact.Email);

  Write(next);
}

}  // namespace config
