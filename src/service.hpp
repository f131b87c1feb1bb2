#pragma once
// `tolvar service …`: installs and drives the gateway as a systemd user service.
#include <string>
#include <variant>
#include <vector>

namespace tolvar::service {

// Runs the subcommand synchronously. An int is the exit status to end with; a string is
// an error text that the entry prints before exiting with status 2.
std::variant<int, std::string> run(const std::string& program, const std::vector<std::string>& args);

}  // namespace tolvar::service
