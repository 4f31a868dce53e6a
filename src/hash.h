// A chained hash table keyed by strings, with time stamps for expiry. It has
// no lock of its own: every owner guards its table with its own lock.
#pragma once

#include <ctime>

struct HASH_ENTRY {
    HASH_ENTRY* next;  // next entry of the same bucket
    time_t timestamp;  // 0 at insertion; set by the user, read by hash_expire
    char* key;         // own heap copy
    void* data;        // heap data owned by the table, freed with the entry
    int value;         // 0 at insertion; free for the user
};

struct HASH_TABLE {
    int size;  // number of buckets, fixed at creation
    HASH_ENTRY** buckets;
};

// The bucket of `key` in a table of `buckets` buckets. The sum is over the
// bytes as signed chars, so keys with bytes of 0x80 and above hash as they
// always have (cache file names depend on it).
unsigned hash_key(const char* key, unsigned buckets);

HASH_TABLE* hash_create(int size);
// The entry of `key`, compared ignoring case within the key's bucket, or null.
HASH_ENTRY* hash_search(HASH_TABLE* table, const char* key);
// A new entry at the end of the key's bucket, taking ownership of `data`;
// when the key is already present the given data is freed and the existing
// entry is returned. A null key gives null.
HASH_ENTRY* hash_insert(HASH_TABLE* table, const char* key, void* data);
// Removes and frees the entry of `key`, if there is one.
void hash_purge(HASH_TABLE* table, const char* key);
// Removes and frees every entry stamped `age` or more seconds ago (by
// time()); returns how many went.
int hash_expire(HASH_TABLE* table, time_t age);
void hash_destroy(HASH_TABLE* table);
