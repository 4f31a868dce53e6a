// The "general" section: the proxy's host name, temporary directory, HTML
// line length and server pool limits (global settings), and per-connection
// time-outs, buffer limits, compression, proxy headers and CONNECT ports,
// chosen by profile: the first enabled entry whose criteria accept the
// connection applies.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "misc.h"
#include "regexp.h"
#include "section.h"

struct CONNECTION_T;

// Values when no entry applies.
inline constexpr int GENERAL_TIMEOUT_DEFAULT = 60;
inline constexpr int GENERAL_IDLE_DEFAULT = 3600;

// One entry of the "general" section, built from its fields by position.
class General {
  public:
    explicit General(const Item& item);
    General(const General&) = delete;
    General& operator=(const General&) = delete;

    bool enabled;
    StringList ldap_profiles;
    StringList profiles;
    int ctimeout;
    int timeout;
    int keeptimeout;
    uint32_t maxdbuffer;
    uint32_t maxubuffer;
    int bufferwait;
    PortRangeList cportrange;
    RegexPtr encodemime;  // absent when empty; matching ignores case
    bool compressout;
    bool compressin;
    bool xforwardedfor;
    bool via;
    int tunnelidle;  // seconds; 0: no limit
    int bodytime;    // seconds; 0: no limit
};

class GeneralSection : public Section {
  public:
    // The section file must give the entries their 16 fields and the section
    // its 5 global fields.
    GeneralSection();
    void update() override;

    // The first enabled entry whose `ldap_profiles` accept the directory
    // profiles and whose `profiles` accept the active ones; null when none
    // does. The caller holds the lock while it uses the entry.
    const General* find(const StringList& directory_profiles,
                        const StringList& active_profiles) const;
    const General* find(const CONNECTION_T* connection) const;

    // Per-connection settings, each under the read lock; the value of the
    // applying entry or the default. The three time-outs are also stored in
    // the connection.
    int ctimeout_get(CONNECTION_T* connection);
    int timeout_get(CONNECTION_T* connection);
    int keeptimeout_get(CONNECTION_T* connection);
    uint32_t maxdbuffer_get(CONNECTION_T* connection);
    uint32_t maxubuffer_get(CONNECTION_T* connection);
    int bufferwait_get(CONNECTION_T* connection);
    bool compressout_get(CONNECTION_T* connection);
    bool compressin_get(CONNECTION_T* connection);
    bool xforwardedfor_get(CONNECTION_T* connection);
    bool via_get(CONNECTION_T* connection);
    // Seconds a CONNECT tunnel may stay silent, and seconds a client may take
    // to send a request body (GENERAL_IDLE_DEFAULT without an entry; 0: no
    // limit).
    int tunnelidle_get(CONNECTION_T* connection);
    int bodytime_get(CONNECTION_T* connection);
    // Whether a CONNECT to `port` is allowed (always, when no entry applies).
    bool cportrange_check(CONNECTION_T* connection, int port);
    // Whether responses of this content type are compressed for the client.
    bool encodemime_check(CONNECTION_T* connection, const char* content_type);

    // Global fields 0 and 1, copied under the read lock.
    std::string hostname_get();
    std::string tempdir_get();

    std::list<General> general_list;

  protected:
    // A download buffer of 0 bytes would let no response be examined: it is
    // refused rather than read as some other size.
    std::string values_check(const FieldVector& staged_global,
                             const std::vector<std::list<Item>>& items) const override;
};

// The three time-outs of the applying entry (60 each without one) stored in
// the connection, under one read lock.
void set_general_properties(CONNECTION_T* connection);

// Global fields 2, 3 and 4: the HTML line length, the server pool's size and
// idle time-out (0 before the section exists).
int linelength_get();
int poolsize_get();
int pooltimeout_get();

extern GeneralSection* general_section;
