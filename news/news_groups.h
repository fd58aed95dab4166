// Setting groups up and fetching their headers: on line from the server (the overview
// database when the server has one, pipelined HEAD commands otherwise), off line from the
// stored article files.
#pragma once

#include "news/news_articles.h"

#include <functional>
#include <string>
#include <vector>

class NntpLink;

// What the server offers (CAPABILITIES, RFC 3977 §5.2), learned once per connection.
struct ServerFeatures {
    bool known = false;       // CAPABILITIES answered
    bool over = false;        // OVER (or XOVER found to work)
    bool xover = false;       // use XOVER instead of OVER
    bool listgroup = true;    // LISTGROUP with a range works (cleared on refusal)
    bool authinfo_user = false;
    bool starttls = false;
};

enum class FetchMethod { Auto, Overview, PipelinedHead, HeadNext };
// Tests choose the way headers are fetched; Auto takes the overview when the server has it.
void news_set_fetch_method(FetchMethod method);
FetchMethod news_fetch_method();

// Reads CAPABILITIES; a server without it keeps the defaults (XOVER is tried later).
void read_server_features(NntpLink& link, ServerFeatures& features);

// AUTHINFO USER/PASS (RFC 4643). The password comes from the credentials hook. True on 281.
struct NewsCredentials {
    std::string user;
    std::string password;
};
using CredentialsHook = std::function<bool(NewsCredentials&)>;
void set_news_credentials_hook(CredentialsHook hook);
// Told whether the server took the login (281) or refused it (481), to keep or forget it.
using CredentialsVerdict = std::function<void(const NewsCredentials&, bool accepted)>;
void set_news_credentials_verdict(CredentialsVerdict verdict);
bool news_authenticate(NntpLink& link);
// Sends a command and reads its status; a 480 answer authenticates and sends it again.
int news_command(NntpLink& link, const std::string& command);

// [nntp] security: "none" (the default), "starttls" (STARTTLS after the greeting, RFC 4642)
// or "tls" (TLS from the first byte, port 563), on the communications layer's TLS; tests may
// put their own start in place: hook(slot, implicit), true when TLS is up.
using NewsTlsHook = std::function<bool(int slot, bool implicit)>;
void set_news_tls_hook(NewsTlsHook hook);
// Before the greeting is read (implicit TLS) and after it (STARTTLS). False when the
// session must not go on: TLS was asked for and could not be started (logged).
bool news_secure_before_greeting(int slot);
// [nntp] port, or 563 for "tls" when no port is set.
int news_server_port();
bool news_secure_after_greeting(NntpLink& link, int slot);

// GROUP reply "211 count first last ...": false for another code or a missing word.
bool parse_group_reply(const std::string& line, std::int64_t& count, ArticleNumber& first, ArticleNumber& last);

// Sets a group up from a GROUP reply: counters cleared, range cut to the newest limit.
bool init_newsgroup_from_reply(NewsGroup& g, const std::string& reply, std::int64_t limit);
// On line: GROUP for one group.
bool init_newsgroup_online(NntpLink& link, NewsGroup& g, std::int64_t limit);
// On line, every group with one write of GROUP commands; the names that failed.
std::vector<std::string> init_newsgroups_pipelined(NntpLink& link, std::vector<NewsGroup>& groups,
                                                   std::int64_t limit);
// Off line: the group directory's article files.
bool init_newsgroup_offline(const std::string& savedir, NewsGroup& g);

// The kill file's say on an article (none set: nothing is killed).
using KillFilter = std::function<bool(const std::string& group, const std::string& from, const std::string& subject)>;
void set_news_kill_filter(KillFilter filter);

struct FetchProgress {
    std::function<void(const std::string&)> status;  // "Downloaded %d of %d" ...
};

// Fetches up to n headers of g from entry g.fetched on (Part of WM_NEWS_FETCH): entries
// that came get their fields, missing or killed ones become unavailable. Off line with
// link null (files below savedir). Returns false when the connection failed.
bool fetch_headers(NntpLink* link, ServerFeatures& features, NewsGroup& g, std::size_t n,
                   const std::string& savedir, const FetchProgress& progress);

// The header lines of a stored article file (list mode); false when it cannot be read.
bool read_stored_headers(const std::string& path, HeaderFields& f);

// Replaces a range table by the server's real numbers (LISTGROUP) before the first fetch.
bool load_real_numbers(NntpLink& link, ServerFeatures& features, NewsGroup& g, std::int64_t limit);
