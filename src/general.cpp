#include "general.h"

#include <algorithm>

#include "connection.h"
#include "log.h"
#include "profiles.h"

GeneralSection* general_section = nullptr;

namespace {

constexpr const char* kModule = "src/general";

// Positions of the global fields and of the fields of an entry.
enum : size_t {
    G_HOSTNAME = 0,
    G_TEMPDIR = 1,
    G_LINELENGTH = 2,
    G_POOLSIZE = 3,
    G_POOLTIMEOUT = 4,
    G_COUNT = 5,
};

enum : size_t {
    F_ENABLED = 0,
    F_COMMENT = 1,
    F_LDAP_PROFILES = 2,
    F_PROFILES = 3,
    F_CTIMEOUT = 4,
    F_TIMEOUT = 5,
    F_KEEPTIMEOUT = 6,
    F_MAXDBUFFER = 7,
    F_MAXUBUFFER = 8,
    F_BUFFERWAIT = 9,
    F_CPORTRANGE = 10,
    F_ENCODEMIME = 11,
    F_COMPRESSOUT = 12,
    F_COMPRESSIN = 13,
    F_XFORWARDEDFOR = 14,
    F_VIA = 15,
    F_COUNT = 16,
    // Later fields: a section file without them gives their defaults.
    F_TUNNELIDLE = 16,
    F_BODYTIME = 17,
};

// A global integer of the section, 0 before the section exists.
int global_int(size_t position) {
    if (general_section == nullptr) return 0;
    return general_section->atomic_read(&general_section->global[position].int_value);
}

}  // namespace

General::General(const Item& item) {
    const FieldVector& f = item.fields;
    enabled = f[F_ENABLED].int_value != 0;
    ldap_profiles = f[F_LDAP_PROFILES].strings;
    profiles = f[F_PROFILES].strings;
    ctimeout = f[F_CTIMEOUT].int_value;
    timeout = f[F_TIMEOUT].int_value;
    keeptimeout = f[F_KEEPTIMEOUT].int_value;
    maxdbuffer = f[F_MAXDBUFFER].uint_value;
    maxubuffer = f[F_MAXUBUFFER].uint_value;
    bufferwait = f[F_BUFFERWAIT].int_value;
    cportrange = f[F_CPORTRANGE].port_ranges;
    encodemime = reg_compile_optional(f[F_ENCODEMIME].text, REG_FLAG_ICASE);
    compressout = f[F_COMPRESSOUT].int_value != 0;
    compressin = f[F_COMPRESSIN].int_value != 0;
    xforwardedfor = f[F_XFORWARDEDFOR].int_value != 0;
    via = f[F_VIA].int_value != 0;
    tunnelidle = f.size() > F_TUNNELIDLE ? f[F_TUNNELIDLE].int_value : GENERAL_IDLE_DEFAULT;
    bodytime = f.size() > F_BODYTIME ? f[F_BODYTIME].int_value : GENERAL_IDLE_DEFAULT;
}

GeneralSection::GeneralSection() : Section("general", 0) {
    if (global.size() < G_COUNT || subsections.empty() || subsections[0].fields.size() < F_COUNT)
        assertion_failed(kModule, __LINE__, "GeneralSection");
}

std::string GeneralSection::values_check(const FieldVector&,
                                         const std::vector<std::list<Item>>& items) const {
    if (items.empty()) return "";
    for (const Item& item : items[0]) {
        const Field& field = item.fields[F_MAXDBUFFER];
        if (field.uint_value == 0)
            return "entry " + item.subsection + ", element " + field.name +
                   ": must be a file size above 0, but it is given value " + field.text;
    }
    return "";
}

void GeneralSection::update() {
    general_list.clear();
    for (const Item& item : subsections[0].items) general_list.emplace_back(item);
}

const General* GeneralSection::find(const StringList& directory_profiles,
                                    const StringList& active_profiles) const {
    for (const General& entry : general_list)
        if (entry.enabled && profile_find(directory_profiles, entry.ldap_profiles) &&
            profile_find(active_profiles, entry.profiles))
            return &entry;
    return nullptr;
}

const General* GeneralSection::find(const CONNECTION_T* connection) const {
    return find(connection->directory_profiles, connection->active_profiles);
}

int GeneralSection::ctimeout_get(CONNECTION_T* connection) {
    SectionReadLock lock(*this);
    const General* entry = find(connection);
    connection->ctimeout = entry != nullptr ? entry->ctimeout : GENERAL_TIMEOUT_DEFAULT;
    return connection->ctimeout;
}

int GeneralSection::timeout_get(CONNECTION_T* connection) {
    SectionReadLock lock(*this);
    const General* entry = find(connection);
    connection->timeout = entry != nullptr ? entry->timeout : GENERAL_TIMEOUT_DEFAULT;
    return connection->timeout;
}

int GeneralSection::keeptimeout_get(CONNECTION_T* connection) {
    SectionReadLock lock(*this);
    const General* entry = find(connection);
    connection->keeptimeout = entry != nullptr ? entry->keeptimeout : GENERAL_TIMEOUT_DEFAULT;
    return connection->keeptimeout;
}

uint32_t GeneralSection::maxdbuffer_get(CONNECTION_T* connection) {
    SectionReadLock lock(*this);
    const General* entry = find(connection);
    return entry != nullptr ? entry->maxdbuffer : 0;
}

uint32_t GeneralSection::maxubuffer_get(CONNECTION_T* connection) {
    SectionReadLock lock(*this);
    const General* entry = find(connection);
    return entry != nullptr ? entry->maxubuffer : 0;
}

int GeneralSection::bufferwait_get(CONNECTION_T* connection) {
    SectionReadLock lock(*this);
    const General* entry = find(connection);
    return entry != nullptr ? entry->bufferwait : 0;
}

bool GeneralSection::compressout_get(CONNECTION_T* connection) {
    SectionReadLock lock(*this);
    const General* entry = find(connection);
    return entry != nullptr && entry->compressout;
}

bool GeneralSection::compressin_get(CONNECTION_T* connection) {
    SectionReadLock lock(*this);
    const General* entry = find(connection);
    return entry != nullptr && entry->compressin;
}

bool GeneralSection::xforwardedfor_get(CONNECTION_T* connection) {
    SectionReadLock lock(*this);
    const General* entry = find(connection);
    return entry != nullptr && entry->xforwardedfor;
}

bool GeneralSection::via_get(CONNECTION_T* connection) {
    SectionReadLock lock(*this);
    const General* entry = find(connection);
    return entry != nullptr && entry->via;
}

int GeneralSection::tunnelidle_get(CONNECTION_T* connection) {
    SectionReadLock lock(*this);
    const General* entry = find(connection);
    return entry != nullptr ? std::max(entry->tunnelidle, 0) : GENERAL_IDLE_DEFAULT;
}

int GeneralSection::bodytime_get(CONNECTION_T* connection) {
    SectionReadLock lock(*this);
    const General* entry = find(connection);
    return entry != nullptr ? std::max(entry->bodytime, 0) : GENERAL_IDLE_DEFAULT;
}

bool GeneralSection::cportrange_check(CONNECTION_T* connection, int port) {
    SectionReadLock lock(*this);
    const General* entry = find(connection);
    return entry == nullptr || entry->cportrange.has(port);
}

bool GeneralSection::encodemime_check(CONNECTION_T* connection, const char* content_type) {
    if (content_type == nullptr) return false;
    SectionReadLock lock(*this);
    const General* entry = find(connection);
    return entry != nullptr && entry->encodemime &&
           reg_exec(entry->encodemime.get(), content_type) == 0;
}

std::string GeneralSection::hostname_get() {
    SectionReadLock lock(*this);
    return global[G_HOSTNAME].text;
}

std::string GeneralSection::tempdir_get() {
    SectionReadLock lock(*this);
    return global[G_TEMPDIR].text;
}

void set_general_properties(CONNECTION_T* connection) {
    int ctimeout = GENERAL_TIMEOUT_DEFAULT;
    int timeout = GENERAL_TIMEOUT_DEFAULT;
    int keeptimeout = GENERAL_TIMEOUT_DEFAULT;
    if (general_section != nullptr) {
        SectionReadLock lock(*general_section);
        if (const General* entry = general_section->find(connection)) {
            ctimeout = entry->ctimeout;
            timeout = entry->timeout;
            keeptimeout = entry->keeptimeout;
        }
    }
    connection->ctimeout = ctimeout;
    connection->timeout = timeout;
    connection->keeptimeout = keeptimeout;
}

int linelength_get() {
    return global_int(G_LINELENGTH);
}

int poolsize_get() {
    return global_int(G_POOLSIZE);
}

int pooltimeout_get() {
    return global_int(G_POOLTIMEOUT);
}
