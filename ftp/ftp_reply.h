// The reply reader of the control connection, apart from the socket: bytes become reply
// lines, and each complete line is classified by RFC 959's rules. A multi-line reply opens
// with "xyz-" and ends only at a line that begins with the same three digits and a blank;
// the lines between may hold anything, a line that looks like another reply included.
#pragma once

#include <cstddef>
#include <string>

struct FtpReplyReader {
    std::string line;           // the line being assembled, at most kFtpReplyLineMax characters
    bool line_complete = false; // the line ended with its LF
    int open_code = -1;         // the code of the multi-line reply being read; -1 when none
};

enum class FtpReplyLine {
    Text,        // part of a multi-line reply, or other text: shown in verbose mode only
    Final,       // ends the reply; the code is set
    Unreadable,  // would end a reply but carries no code
};

// Starts a new reply: what was half read of an old one no longer counts.
void ftp_reply_reset(FtpReplyReader& reader);
// Takes bytes until a line is complete; the bytes used. A line longer than the limit keeps
// its first characters and drops the rest up to its LF.
std::size_t ftp_reply_feed(FtpReplyReader& reader, const char* data, std::size_t size);
// Classifies the complete line; a Final line gives its code (a decimal number, which may be
// below 100 or carry a sign).
FtpReplyLine ftp_reply_classify(FtpReplyReader& reader, int& code);

// The data port of a reply to EPSV, "229 ... (|||port|)" with any delimiter. False when the
// reply names none (or port 0).
bool ftp_parse_epsv(const std::string& line, int& port);
// The data port of a reply to PASV, "227 ... (h1,h2,h3,h4,p1,p2)". The address is returned
// too, but not to be trusted: the client connects to the server it is talking to.
bool ftp_parse_pasv(const std::string& line, unsigned char address[4], int& port);
