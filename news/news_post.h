// Posting articles and e-mail replies: the posting state, the hidden posting window (class
// InetNewsPostWndClass) with its own NNTP connection beside the reader's, the header
// fields of a followup, and the checks every header value passes before it is sent.
#pragma once

#include "mail/send/message_writer.h"
#include "platform/window.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum : int { POST_NEW = 1, POST_FOLLOWUP = 2 };

struct PostHeaders {
    std::string from, newsgroups, subject, followup_to, organization, distribution, keywords;
    std::string references;  // followups: the parent's references and its Message-ID
};

// What a followup needs of the article it answers (its header fields as read).
struct ParentArticle {
    std::string newsgroups, followup_to, message_id, references, reply_to;
};

// Where a followup goes (RFC 5536 §3.2.6, RFC 5537 §3.4.4): the parent's Followup-To when
// it has one, else its Newsgroups; "poster" means the author wants replies by e-mail, so
// nothing is preset to post to.
struct FollowupTarget {
    std::string newsgroups;
    bool to_poster = false;
    std::string references;
};
FollowupTarget followup_target(const ParentArticle& parent);

// The parent's References with its Message-ID added, every word that is no message-id
// dropped; past 900 characters the oldest ids after the first go.
std::string followup_references(std::string_view parent_references, std::string_view parent_id);

// A list of newsgroup names as the Newsgroups header carries it: names joined by commas,
// the blanks around them dropped. None when a name holds anything but letters, digits,
// '+', '-', '_' and single dots between its parts, or when the list is empty.
std::optional<std::string> newsgroup_list(std::string_view text);

// Why the headers cannot be posted (the text of the box), "" when they can. For an e-mail
// reply only the Subject goes out of them.
std::string post_header_problem(const PostHeaders& h, bool mail = false);

struct NewsPosting {
    int slot = -1;          // the posting connection, -1 when none
    bool waiting = false;   // the article is sent, the final reply is awaited
    std::uint32_t deadline = 0;
    bool mailing = false;   // an e-mail reply is with the SMTP client
    int kind = POST_NEW;
    PostHeaders headers;
    bool to_poster = false;  // the parent asked for replies by e-mail
    std::string reply_to;    // the parent's Reply-To (its From when it has none)
    std::string quoted_source;
    std::optional<std::string> body;
    std::string attachment;
    AttachMethod method = AttachMethod::Text;
};
NewsPosting& news_posting();
// A post or an e-mail reply is under way (the next one waits for it).
bool news_post_busy();

// Fills the state for the post dialog: Post Article (kind 1; the current or selected group
// becomes Newsgroups) or a followup (kind 2: the quoted source and the subject from the
// reader, the rest from the article shown). False while a post or reply is under way.
bool news_post_prepare(int kind, const std::string& source, const std::string& subject);
// Organization and Distribution as edited in More Fields, for the rest of the program run.
void news_post_keep_more_fields(const std::string& organization, const std::string& distribution);

// Posts the article of the state: opens the posting connection. 1 started; 0 when the
// connection cannot be opened (error 356 shown, the body freed).
int news_post_start();
// Sends the article of the state to recipient through the SMTP client. 1 started.
int news_email_start(const std::string& recipient);

Hwnd news_post_window();
LResult news_post_window_proc(Hwnd hwnd, unsigned message, WParam wparam, LParam lparam);

// Tests shorten the posting window's timer (60000 ms) and the wait for the final reply
// (600000 ms); 0 restores each.
void news_post_set_times_for_tests(std::uint32_t tick_ms, std::uint32_t wait_ms);
