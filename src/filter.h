// The URL filter (section "url-filtering"): decides before anything is
// fetched whether a request may be served, by its host, its path and the
// address its host resolves to, and answers a blocked request with a block
// page.
//
// The URL and MIME filters share one policy model: an `allow` and a `deny`
// list of entries, first match wins in each, and a section-wide default that
// says which list is consulted first (filter_decide below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "misc.h"
#include "regexp.h"
#include "section.h"

struct CONNECTION_T;
class Filebuf;

// What an entry of the URL or MIME filter holds in common, built from the
// fields 0 to 5 and 7 of its item. The default-constructed entry stands for
// a section's default policy: no item, enabled, no criteria.
class FilterEntry {
  public:
    FilterEntry() = default;
    FilterEntry(const Item& item, size_t template_position);
    FilterEntry(const FilterEntry&) = delete;
    FilterEntry& operator=(const FilterEntry&) = delete;

    // Enabled, accepted by both profile lists, and matched by the host and
    // path expressions it has.
    bool matches_request(const CONNECTION_T* connection) const;

    // The configuration entry this was built from (shown by the diagnostic
    // page); null for the default entry. Valid while the section's lock is
    // held: update() rebuilds the entries whenever the items change.
    const Item* item = nullptr;
    bool enabled = true;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string host;
    std::string file;
    // Absent when the field is empty or did not compile; matching ignores
    // case.
    RegexPtr host_regex;
    RegexPtr file_regex;
    std::string template_name;
};

// One entry of the "url-filtering" section.
class Filter : public FilterEntry {
  public:
    Filter() = default;
    explicit Filter(const Item& item);

    IpRangeList ip_ranges;
};

// The two-list decision of the URL and MIME filters: the blocking entry, or
// null when the request passes. `matches(entry)` tells whether an entry
// matches the request.
//
// Deny by default: only what an allow entry matches passes, and then only if
// no deny entry matches it too; nothing allowed is blocked by `fallback`.
// Allow by default: only what a deny entry matches is blocked, unless an
// allow entry matches it too.
template <class Entry, class Matches>
const Entry* filter_decide(bool default_deny, const std::list<Entry>& allow,
                           const std::list<Entry>& deny, const Entry& fallback, Matches matches) {
    auto first = [&matches](const std::list<Entry>& list) -> const Entry* {
        for (const Entry& entry : list)
            if (matches(entry)) return &entry;
        return nullptr;
    };
    if (default_deny) {
        if (first(allow) == nullptr) return &fallback;
        return first(deny);
    }
    const Entry* denied = first(deny);
    if (denied == nullptr) return nullptr;
    return first(allow) != nullptr ? nullptr : denied;
}

// The bit of conn->bypass that lets a request skip the URL filter ("f").
inline constexpr uint32_t BYPASS_URL_FILTER = 0x1;

class FilterSection : public Section {
  public:
    // Registers filter_reqcheck in the request check stage. The section file
    // must give the section its 3 global fields, 2 subsections and 8 entry
    // fields.
    FilterSection();
    void update() override;

    // The blocking entry (the default entry under a deny-by-default policy
    // when nothing is allowed), or null when the request passes. The caller
    // holds the read lock.
    const Filter* check(CONNECTION_T* connection);
    // Checks under the read lock; on a block sends the block page, fills the
    // log entry and returns true.
    bool check_and_block(CONNECTION_T* connection);
    // Sends a page telling which entry decides for this request; blocks and
    // fetches nothing.
    void check_show(CONNECTION_T* connection);

    // Global options, copied by update().
    bool filtering = false;
    bool default_deny = false;
    std::string default_template;

    std::list<Filter> allow_list;
    std::list<Filter> deny_list;
    Filter default_entry;
};

// The template a blocking entry sends: its own, else the section's default,
// else "blocked".
const char* filter_template_name(const FilterEntry& entry, const std::string& default_template);

// Sends the diagnostic page of a filter: `title` ("URL filter match for" or
// "MIME filter match for") with the request's host and path, then the entry
// that decides (`blocked` null: "None"; the default entry: "Global Policy")
// and `closing`.
void filter_show_page(CONNECTION_T* connection, const char* title, const FilterEntry* blocked,
                      const char* closing);

// Stage 0 function: 0 for requests to the web interface and for requests
// that pass; 1 when the URL filter blocked the request and answered it.
int filter_reqcheck(CONNECTION_T* connection, Filebuf* buffer);

extern FilterSection* filter_section;
