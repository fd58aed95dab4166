// Header fields of outgoing mail and news: values made safe for a header line, non-ASCII
// text as RFC 2047 encoded words, address lists joined and folded, the date with its zone,
// a Message-ID, and the name this host gives itself.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// SECURITY: text typed or pasted by the user (or taken from a received message) must not
// add header lines: CR, LF and other control characters become blanks.
std::string header_safe(std::string_view value);

// "Name: value\r\n" with the value made safe, non-ASCII words encoded (RFC 2047, UTF-8) and
// the line folded before 78 columns where it has blanks.
std::string unstructured_header(std::string_view name, std::string_view value);

// The addresses of a list text (separated by commas or line breaks; commas inside quotes or
// angle brackets belong to the address), each trimmed, empty ones dropped.
std::vector<std::string> split_addresses(std::string_view list);

// "Name: a, b, c\r\n": the addresses joined with ", ", display names with non-ASCII text
// encoded, folded between addresses before 78 columns.
std::string address_header(std::string_view name, std::string_view list);

// "Tue, 22 Dec 2026 10:00:00 +0100": English names, the local time and its numeric zone.
std::string rfc5322_date(std::time_t when);

// "<unique@domain>" for a new message.
std::string new_message_id(const std::string& domain);

// This host's fully qualified name (host name with a dot, or its canonical name from the
// resolver); "" when it has none.
std::string local_fqdn();

// A parameter `name="value"` for Content-Type / Content-Disposition; a non-ASCII value as
// RFC 2231 `name*=utf-8''...`.
std::string mime_parameter(std::string_view name, std::string_view value);

// True when every byte is below 128.
bool is_ascii(std::string_view text);
