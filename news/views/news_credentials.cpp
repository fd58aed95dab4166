/*
 * Finds the login for the news server and holds its password in memory for one account at a time.
 * A lookup tries the held password, then the keyring, then the prompt. The verdict closes the
 * circle: an accepted password goes to the keyring, while a refused one is removed from both
 * places, so the next lookup has to ask again.
 */
#include "news/views/news_credentials.h"

#include "mail/password_store.h"
#include "shell/config.h"

namespace {

// SECURITY: the password lives in the keyring and, for this run, in memory; never in
// inet.ini or a log.
std::string g_password;
std::string g_password_for;  // user@host:port the held password belongs to
NewsPasswordPrompt g_prompt;

std::string account(const std::string& user) {
    return user + "@" + settings().news.host + ":" + std::to_string(news_server_port());
}

}  // namespace

void set_news_password_prompt(NewsPasswordPrompt prompt) { g_prompt = std::move(prompt); }

void news_forget_password() {
    g_password.clear();
    g_password_for.clear();
}

bool news_lookup_credentials(NewsCredentials& c) {
    c.user = read_setting("nntp", "user", "");
    if (c.user.empty()) return false;
    // A changed user, host or port makes the held password belong to another account, so it is not
    // reused.
    if (g_password_for != account(c.user) || g_password.empty()) {
        std::string saved;
        if (keyring_lookup_password(settings().news.host, news_server_port(), c.user, saved, "nntp") ==
                KeyringResult::Ok &&
            !saved.empty()) {
            g_password = saved;
        } else {
            const std::optional<std::string> typed = g_prompt ? g_prompt(c.user) : std::nullopt;
            // Without a prompt, or with an empty answer, there is no login.
            if (!typed || typed->empty()) return false;
            g_password = *typed;
        }
        g_password_for = account(c.user);
    }
    c.password = g_password;
    return true;
}

void news_credentials_verdict(const NewsCredentials& c, bool accepted) {
    if (accepted) {
        keyring_store_password(settings().news.host, news_server_port(), c.user, c.password, "nntp");
        return;
    }
    keyring_clear_password(settings().news.host, news_server_port(), c.user, "nntp");
    news_forget_password();
}
