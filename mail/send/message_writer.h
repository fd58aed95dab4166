// The message writer: an outgoing mail message or news article as the bytes of RFC 5322 /
// MIME, with a body and an attached file sent as text, as base64 or uuencoded, written
// piece by piece to a connection (SMTP after DATA, POP3 after XTND XMIT, NNTP after POST).
// Every line that starts with '.' goes out with a second '.' in front.
#pragma once

#include "platform/window.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// How an attached file is sent.
enum class AttachMethod { Text = 0, Base64 = 1, Uuencode = 2 };

// The method as the attachment boxes of the compose and post dialogs name it: "Binary -
// MIME", "Binary - UUencode", anything else "Text".
AttachMethod attach_method_named(std::string_view name);
// The attachment of those dialogs: none for "None" (or nothing), else the file when it is a
// regular file; false (the box's text not usable) otherwise.
bool attachment_of_box(const std::string& box_text, std::string& path);

struct OutgoingMessage {
    std::string from;     // the return address as configured ("Name <a@b>" or "a@b")
    std::string to, cc;   // address lists: commas or line breaks between addresses
    std::string subject;
    std::optional<std::string> body;  // absent: no body at all (the attachment is the message)
    bool seven_bit = false;           // the path carries 7 bits only: 8-bit text goes quoted-printable
    std::string attachment;           // path of the attached file, "" for none
    AttachMethod method = AttachMethod::Text;
    bool auto_reply = false;          // an automatic reply: "Auto-Submitted: auto-replied" (RFC 3834)
};

struct OutgoingArticle {
    std::string from, newsgroups, subject, followup_to, organization, distribution, keywords;
    std::string references;  // a followup's message-ids, oldest first, blank-separated
    std::optional<std::string> body;
    bool seven_bit = false;
    std::string attachment;
    AttachMethod method = AttachMethod::Text;
};

// Receives the bytes, already dot-stuffed; false stops the writer (a failed write).
using MessageSink = std::function<bool(std::string_view)>;

// The writers over any sink. On failure, *error (if given) holds the status text ("Error
// opening binary attachment", ...), or stays empty for a failed write. 1 written, 0 failed.
int write_mail_message(const OutgoingMessage& message, const MessageSink& sink, std::string* error = nullptr);
int write_news_article(const OutgoingArticle& article, const MessageSink& sink, std::string* error = nullptr);

// The writers to a connection's slot, in pieces written with comm_write_blk, messages
// flowing between them; a failure's status text goes to status_window as WM_SMTP_STATUS
// (status_window 0: none). 1 written, 0 failed. No terminating "." line is written.
int mail_write_message(Hwnd status_window, int slot, const OutgoingMessage& message);
// error (when given) gets the failure's status text too, "" for a failed write.
int news_write_article(Hwnd status_window, int slot, const OutgoingArticle& article, std::string* error = nullptr);
