// The deploy hook: the setting deploy_hook names a program (with its
// arguments, split at blanks, no shell) that runs once for every installed
// certificate, so that other services (a mail server, a load balancer) take
// it up too. It gets the certificate, chain and key paths in the
// environment, its output goes to the log and a time limit ends it. The
// certificate it last succeeded for is recorded in ../etc/deployed.data, so
// that a run that failed before or in the hook is made up by the next one.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace reruzavazad {

// The time limit when the setting deploy_hook_timeout (seconds) is not set.
inline constexpr std::chrono::seconds kDeployHookLimit{300};

// The longest time limit deploy_hook_timeout may set.
inline constexpr std::chrono::seconds kMaxDeployHookLimit{86400};

// The argument list of the setting's text: words separated by blanks or
// tabs; a word in double quotes may hold blanks, and inside the quotes \"
// stands for a double quote and \\ for a backslash (any other backslash is
// itself). A "#" outside quotes at the start of a word begins a note that
// runs to the end. An error for an unclosed quote.
std::expected<std::vector<std::string>, std::string> HookArguments(const std::string& setting);

// The time limit of deploy_hook_timeout: a whole number of seconds from 1 to
// kMaxDeployHookLimit; an error for anything else.
std::expected<std::chrono::seconds, std::string> HookLimit(const std::string& setting);

// Whether deploy_hook and deploy_hook_timeout can be used; the error names
// the setting. Checked when a run begins, so that a mistake there stops the
// run before it changes anything.
std::expected<void, std::string> CheckHookSettings();

// Runs the configured hook for the certificate files of the address `ip`;
// true when there is none or it succeeded, false after a Warning that says
// why it failed.
bool RunDeployHook(const std::string& ip);

// True when the hook has not yet succeeded for the certificate file content
// `certificate`: the record names another one, or none (no record yet, or
// one that cannot be read).
bool DeployOwed(const std::string& certificate);

// Records that the hook succeeded for `certificate`; false after a Warning
// when the record could not be written (the next run then runs it again).
bool RecordDeployed(const std::string& certificate);

}  // namespace reruzavazad
