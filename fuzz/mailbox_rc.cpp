// mailbox.rc as any earlier program (or anyone who can write the file) left it: every line
// parses without a fault, fields stay within their widths, and what the writer accepts
// reads back as the same definitions, with no password.
#include "fuzz/fuzz_support.h"
#include "mail/mailbox_defs.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto defs = parse_mailbox_definitions(text);
    for (const MailboxDef& d : defs) {
        fuzz::check(!d.name.empty() && !d.location.empty(), "a definition has a name and a location", d.name);
        fuzz::check(d.name.size() <= 32 && d.location.size() <= 259 && d.user.size() <= 32 && d.address.size() <= 127,
                    "fields keep their widths", d.name);
        fuzz::check(d.legacy_password.size() <= size, "a password comes from the line", d.name);
    }
    std::vector<MailboxDef> writable;
    for (const MailboxDef& d : defs)
        if (mailbox_definition_problem(d).empty()) writable.push_back(d);
    const auto again = parse_mailbox_definitions(format_mailbox_definitions(writable));
    fuzz::check(again.size() == writable.size(), "every written definition reads back", std::to_string(writable.size()));
    for (std::size_t i = 0; i < again.size(); ++i) {
        const MailboxDef &a = writable[i], &b = again[i];
        fuzz::check(a.name == b.name && a.kind == b.kind && a.location == b.location && a.user == b.user &&
                        a.address == b.address,
                    "a written definition reads back unchanged", a.name + "|" + a.location + "|" + a.address);
        fuzz::check(b.legacy_password.empty(), "no password is ever written", b.name);
    }
    return 0;
}
