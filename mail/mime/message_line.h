// The message line processor: every received or stored mail message (and every news
// article shown) passes through it one line at a time. By its mode it builds the text shown
// to the user (headers with their encoded words decoded, text parts decoded from their
// charset, attachments written to files in the save folder), appends the message to a save
// file, collects the message numbers of a LIST answer, or collects the From/Subject/Date
// summary of a header section.
//
// Lines come raw: without their CR LF, otherwise exactly as received (after POP3/NNTP
// dot-unstuffing). Trimming is done here and only where it is harmless (recognising
// headers, showing text); saved files and decoded data get the bytes as they came.
//
// Multipart messages nest: a stack of boundaries, so multipart/mixed holding
// multipart/alternative shows the plain text and saves the attachment.
#pragma once

#include "mail/mime/decoders.h"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum class MessageMode {
    Display = 0,     // build the display text, decode attachments into save_dir
    Save = 1,        // append every line and CR LF to the save file
    ListNumbers = 2, // the leading number of each line goes to list_numbers
    HeaderScan = 3,  // From, Subject, Date of the header section into summary
    Attachment = 6,  // inside an encoded attachment (entered from Display by itself)
};

// The capacity of the display text, in bytes of UTF-8.
constexpr std::size_t kDisplayTextMax = 32256;

struct HeaderSummary {
    // The first From, Subject and Date values, continuation lines joined with a blank,
    // encoded words decoded, cut to 80 characters. date_raw is the Date text as it came
    // (cut to 80 bytes), for date parsing.
    std::string from, subject, date, date_raw;
};

struct MessagePartState;  // internal: the parser state of the part being read

struct MessageProcessor {
    MessageProcessor();
    ~MessageProcessor();
    MessageProcessor(const MessageProcessor&) = delete;
    MessageProcessor& operator=(const MessageProcessor&) = delete;

    // ---- set by the caller ----
    MessageMode mode = MessageMode::Display;
    std::string save_dir;           // where decoded attachments are written (Display)
    std::size_t list_limit = 0;     // ListNumbers: at most this many numbers are kept

    // ---- results ----
    // Display: the text shown, UTF-8 with CR LF line ends, at most kDisplayTextMax bytes.
    std::string display;
    bool truncated = false;
    // From (or Reply-To) reduced to the address inside <...>, and the Subject, decoded.
    std::string reply_address;
    std::string subject;
    // Attachments completed while this message was processed (full paths), the last one
    // also in attachment_name; attachment_saved once one was completed.
    std::vector<std::string> attachments;
    std::string attachment_name;
    bool attachment_saved = false;
    // Attachments that could not be written (their names, as the message gave them).
    std::vector<std::string> attachment_failures;
    // ListNumbers.
    std::vector<long> list_numbers;
    // HeaderScan.
    HeaderSummary summary;
    // Save: false once a write failed (the rest of the message is not written).
    bool save_ok = true;

    // ---- internal ----
    std::unique_ptr<MessagePartState> state;
};

// Starts a message in `mode`: clears the results above (not save_dir, list_limit or an
// open save file) and the header, part and decoder state.
void message_start(MessageProcessor& p, MessageMode mode);

// Processes one raw line (no CR LF).
void message_line(MessageProcessor& p, std::string_view line);

// The end of the message: text still held by a decoder is shown, an attachment file still
// open (a single-part base64 message, an uuencoded file without "end") is completed.
void message_end(MessageProcessor& p);

// Save mode's file: opened for appending (created 0600 when missing). False when it cannot
// be opened (errno tells why).
bool message_save_open(MessageProcessor& p, const std::string& path);
// Closes the save file; true when every byte reached the file.
bool message_save_close(MessageProcessor& p);

// Feeds raw bytes (for example a stored message file's contents) as lines: split at LF,
// one CR before the LF dropped, a bare CR elsewhere kept as data. message_feed_end hands on
// a last line without LF.
void message_feed(MessageProcessor& p, std::string_view bytes);
void message_feed_end(MessageProcessor& p);

// message_start, the whole file through message_feed, message_end. False when the file
// cannot be read.
bool message_process_file(MessageProcessor& p, const std::string& path, MessageMode mode);
