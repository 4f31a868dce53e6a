// The MIME filter (section "mime-filtering"): decides, once the response
// header has arrived, whether the object may be sent to the client, by the
// request's host and path and the response's Content-Type, and answers a
// blocked response with a block page instead of the object.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "filter.h"
#include "regexp.h"
#include "section.h"

struct CONNECTION_T;

// One entry of the "mime-filtering" section.
class Mime : public FilterEntry {
  public:
    Mime() = default;
    explicit Mime(const Item& item);

    std::string mime_type;
    // Matches the whole Content-Type value, parameters included; absent when
    // the field is empty or did not compile. Matching ignores case.
    RegexPtr mime_regex;
};

// The bit of conn->bypass that lets a response skip the MIME filter ("m").
inline constexpr uint32_t BYPASS_MIME_FILTER = 0x4;

class MimeSection : public Section {
  public:
    // The section file must give the section its 3 global fields, 2
    // subsections and 8 entry fields.
    MimeSection();
    void update() override;

    // The blocking entry (the default entry under a deny-by-default policy
    // when nothing is allowed), or null when the response may be sent. The
    // caller holds the read lock.
    const Mime* check(CONNECTION_T* connection);
    // Checks under the read lock: 1 when the response may proceed; 0 when it
    // was blocked, the block page sent and the log entry filled.
    int check_and_block(CONNECTION_T* connection);
    // Sends a page telling which entry decides for this response; blocks
    // nothing.
    void check_show(CONNECTION_T* connection);

    // Global options, copied by update().
    bool filtering = false;
    bool default_deny = false;
    std::string default_template;

    std::list<Mime> allow_list;
    std::list<Mime> deny_list;
    Mime default_entry;
};

extern MimeSection* mime_section;
