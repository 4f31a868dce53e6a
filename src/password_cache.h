// Basic credential verification: the cache of recent verdicts and the PAM
// back-end.
//
// The cache never holds a password. Each entry keeps the user name and a
// keyed MAC (HMAC-SHA256 under a key drawn at random when the table is
// created, so it dies with the process) of the user name and password;
// lookups recompute the MAC and compare it in constant time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Verdicts.
inline constexpr int PASSWORD_ACCEPTED = 1;
inline constexpr int PASSWORD_REFUSED = 2;

// Refused pairs cost nothing to produce, so their number is bounded: when a
// new one would exceed this, the oldest refused pair goes first.
inline constexpr size_t PASSWORD_CACHE_NEGATIVE_MAX = 4096;

inline constexpr size_t PASSWORD_CACHE_MAC_SIZE = 32;

struct PASSWORD_CACHE_ENTRY {
    PASSWORD_CACHE_ENTRY* next;  // bucket chain, oldest first
    time_t inserted;
    char* user;
    unsigned char mac[PASSWORD_CACHE_MAC_SIZE];
    int verdict;
    // Refused entries only: their own list, oldest first.
    PASSWORD_CACHE_ENTRY* older;
    PASSWORD_CACHE_ENTRY* newer;
};

struct PASSWORD_CACHE_TABLE {
    PASSWORD_CACHE_ENTRY** entries;
    int size;
    unsigned char key[32];
    size_t negatives;
    PASSWORD_CACHE_ENTRY* oldest_negative;
    PASSWORD_CACHE_ENTRY* newest_negative;
};

// A new, empty table of `size` buckets with a fresh random key; a failed
// allocation is a failed internal check.
PASSWORD_CACHE_TABLE* password_cache_create(int size);
void password_cache_free(PASSWORD_CACHE_TABLE* table);
// Bucket of a user name; -1 for an empty name, which is never cached.
int password_cache_bucket(const PASSWORD_CACHE_TABLE* table, const char* user);

// Table-level operations; the caller holds the table's lock (shared for
// check, exclusive for the others).
//
// Verdict of the exact pair: PASSWORD_ACCEPTED, PASSWORD_REFUSED, or 0.
int password_cache_check(const PASSWORD_CACHE_TABLE* table, const char* user, const char* password);
// Replaces any entry of the same pair by a new one stamped `now` (the
// current time when 0).
void password_cache_update(PASSWORD_CACHE_TABLE* table, const char* user, const char* password,
                           int verdict, time_t now = 0);
// Removes the first entry of that user: 1, or 0 when there is none.
int password_cache_user_remove(PASSWORD_CACHE_TABLE* table, const char* user);
// Removes every entry inserted `age` seconds before `now` (the current time
// when 0) or earlier; the number removed.
int password_cache_expire(PASSWORD_CACHE_TABLE* table, int age, time_t now = 0);

// The process-wide table of `global`, each under its lock. Without a table
// nothing is cached (check answers 0).
int check_password_cache(const char* user, const char* password);
void update_password_cache(const char* user, const char* password, int verdict);
// Removes every entry of that user; the number removed.
int password_cache_user_flush(const char* user);
// Timer callback: expires entries older than password_cachexpire.
void password_cache_clean(void*);

// PAM verdict for the service `pamfile`: 0 (PAM_SUCCESS) or a PAM error.
int auth_pam(const char* user, const char* password);
// The PAM conversation: the password answers PAM_PROMPT_ECHO_OFF, the user
// name PAM_PROMPT_ECHO_ON, informational messages get an empty answer, and
// any other style fails the conversation (PAM_CONV_ERR, nothing returned).
// `data` points to the user name and password (PasswordCredentials).
struct pam_message;
struct pam_response;
struct PasswordCredentials {
    const char* user;
    const char* password;
};
int auth_pam_talker(int count, const struct pam_message** messages, struct pam_response** responses,
                    void* data);
