/*
 * Expands a field in passes: each pass builds a new list with aliases replaced in place by their
 * parts, and another follows while something changed. The set of expanded aliases lasts across the
 * passes, so each alias is opened at most once and the loop ends.
 */
#include "mail/alias_expand.h"

#include "mail/send/header_encoding.h"

#include <set>
#include <strings.h>

namespace {

// The first entry with a matching name wins; a later line for the same name is not looked at.
const MailAlias* find_alias(const std::vector<MailAlias>& aliases, const std::string& name) {
    for (const MailAlias& a : aliases)
        if (strcasecmp(a.name.c_str(), name.c_str()) == 0) return &a;
    return nullptr;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::vector<std::string> expand_aliases(const std::string& field, const std::vector<MailAlias>& aliases,
                                        std::string* remembered) {
    std::vector<std::string> list = split_addresses(field);
    std::set<std::string> expanded;
    for (bool changed = true; changed;) {
        changed = false;
        std::vector<std::string> next;
        for (const std::string& item : list) {
            const MailAlias* a = find_alias(aliases, item);
            if (!a || expanded.count(lower(a->name))) {
                next.push_back(item);
                continue;
            }
            expanded.insert(lower(a->name));
            const std::vector<std::string> parts = split_addresses(a->addresses);
            if (remembered && remembered->empty() && parts.size() == 1) *remembered = parts[0];
            // An alias that stands just for itself, as in "ops: ops", is no change and needs no
            // further pass.
            if (parts.size() != 1 || parts[0] != item) changed = true;
            // A chain back to an alias already expanded ends there: its addresses are in.
            for (const std::string& part : parts) {
                const MailAlias* back = find_alias(aliases, part);
                // An alias may name itself and keep that name as an address. With "dev: ops" and
                // "ops: dev, x@host", dev becomes ops, then ops gives x@host alone.
                if (back && back != a && expanded.count(lower(back->name))) continue;
                next.push_back(part);
            }
            if (next.size() >= kAliasExpansionMax) break;
        }
        // One alias can overshoot the limit: 199 entries plus 5 parts make 204, cut here to 200.
        if (next.size() > kAliasExpansionMax) next.resize(kAliasExpansionMax);
        list = std::move(next);
    }
    // One copy of each address.
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const std::string& s : list)
        if (seen.insert(lower(s)).second) out.push_back(s);
    return out;
}
