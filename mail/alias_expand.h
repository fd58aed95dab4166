// Alias expansion of the compose window's To and Cc fields against ALIAS.RC.
#pragma once

#include "mail/alias_file.h"

#include <string>
#include <vector>

// The most addresses one field expands to: a fan-out chain (a1: a2, a2 ...) ends here.
constexpr std::size_t kAliasExpansionMax = 200;

// The addresses of a field (commas or line breaks between them): each that names an alias
// (without regard to case) is replaced by the alias's addresses, round after round, until
// nothing names an alias; an alias already expanded is not expanded again, so cycles end.
// remembered (when given and empty) takes the first alias text that held one address.
std::vector<std::string> expand_aliases(const std::string& field, const std::vector<MailAlias>& aliases,
                                        std::string* remembered);
