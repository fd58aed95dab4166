// The login a news server asks for: the user from [nntp] user, the password from the
// desktop keyring (protocol "nntp", this server and port), asked for when the keyring has
// none; the keyring keeps it once the server took it and forgets it when refused.
#pragma once

#include "news/news_groups.h"

#include <functional>
#include <optional>
#include <string>

bool news_lookup_credentials(NewsCredentials& c);
void news_credentials_verdict(const NewsCredentials& c, bool accepted);
// How the password is asked for (the views install a dialog); none: nobody to ask.
using NewsPasswordPrompt = std::function<std::optional<std::string>(const std::string& user)>;
void set_news_password_prompt(NewsPasswordPrompt prompt);
// Forgets the password held for this run.
void news_forget_password();
