// The line processor's internal state, shared by its two source files.
#pragma once

#include "mail/mime/attachment_files.h"
#include "mail/mime/message_line.h"

#include <map>

// What a part says about itself in its headers.
struct PartInfo {
    std::string type;      // lower case, "text/plain" when absent
    std::string charset;   // lower case
    std::string boundary;  // multipart only
    std::string name;      // Content-Disposition filename, else Content-Type name (decoded)
    bool attachment_disposition = false;
    int encoding = 0;  // 0 none (7bit, 8bit, binary), 1 quoted-printable, 2 base64
    bool type_seen = false;
    bool encoding_seen = false;
};

// An open multipart level.
struct MultipartFrame {
    std::string delimiter;  // "--" + boundary
    bool alternative = false;
    bool shown_one = false;  // alternative: one version has been shown
};

enum class BodyKind { Text, TextQuoted, TextBase64, Skip, File };

struct MessagePartState {
    bool in_headers = true;
    bool top_headers = true;  // the message's own header section (shown); parts' are hidden
    PartInfo part;
    std::string header_name;   // the header being unfolded
    std::string header_value;  // its value so far, continuation lines joined with a blank
    bool header_done = false;  // header scan: the section has ended
    std::vector<MultipartFrame> frames;
    BodyKind body = BodyKind::Text;
    int file_encoding = 0;  // File: 1 quoted-printable, 2 base64, 3 uuencode
    Base64State b64;
    std::string decoded;  // decoder output not yet shown / written
    std::string pending;  // decoded text held until its line break
    AttachmentFile file;
    MessageMode saved_mode = MessageMode::Display;
    bool from_seen = false, subject_seen = false, date_seen = false, reply_to_seen = false;
    // Save mode.
    int save_fd = -1;
    std::string save_buffer;
    // message_feed: a line whose LF has not come yet.
    std::string pending_feed;
};

// message_parts.cpp
void header_line(MessageProcessor& p, std::string_view line, std::string_view trimmed);
void end_of_headers(MessageProcessor& p);
void body_line(MessageProcessor& p, std::string_view line);
void finish_body(MessageProcessor& p);
void start_uuencoded(MessageProcessor& p, std::string_view trimmed);

// message_line.cpp
void show_text(MessageProcessor& p, std::string_view utf8);  // one display line and CR LF
void show_raw(MessageProcessor& p, std::string_view utf8);   // text without a line break
std::string_view trim_blanks(std::string_view s);
