#include "hash.h"

#include <strings.h>

#include <cstdint>
#include <cstdlib>

#include "log.h"
#include "mem.h"

namespace {

constexpr const char* kModule = "src/hash";

void entry_free(HASH_ENTRY* entry, const char* function, int line) {
    if (entry->key == nullptr || entry->data == nullptr) assertion_failed(kModule, line, function);
    free(entry->key);
    free(entry->data);
    free(entry);
}

}  // namespace

unsigned hash_key(const char* key, unsigned buckets) {
    uint32_t h = 0;
    for (const char* p = key; *p != '\0'; p++) {
        // Signed bytes and arithmetic shifts: the sum must stay what it has
        // always been, since stored cache file names are derived from it.
        int32_t b = static_cast<signed char>(*p);
        h += static_cast<uint32_t>(b * 20 + (b >> 2) + (b >> 4) + 8111);
    }
    return h % buckets;
}

HASH_TABLE* hash_create(int size) {
    if (size < 1) assertion_failed(kModule, __LINE__, __func__);
    auto* table = static_cast<HASH_TABLE*>(xmalloc(sizeof(HASH_TABLE)));
    if (table == nullptr) assertion_failed(kModule, __LINE__, __func__, sizeof(HASH_TABLE));
    size_t bytes = sizeof(HASH_ENTRY*) * static_cast<size_t>(size);
    // xmalloc hands out zeroed memory: every bucket starts empty.
    table->buckets = static_cast<HASH_ENTRY**>(xmalloc(bytes));
    if (table->buckets == nullptr) assertion_failed(kModule, __LINE__, __func__, bytes);
    table->size = size;
    return table;
}

HASH_ENTRY* hash_search(HASH_TABLE* table, const char* key) {
    if (table == nullptr || key == nullptr) return nullptr;
    for (HASH_ENTRY* e = table->buckets[hash_key(key, table->size)]; e != nullptr; e = e->next)
        if (strcasecmp(e->key, key) == 0) return e;
    return nullptr;
}

HASH_ENTRY* hash_insert(HASH_TABLE* table, const char* key, void* data) {
    if (table == nullptr || key == nullptr) return nullptr;
    HASH_ENTRY** link = &table->buckets[hash_key(key, table->size)];
    for (; *link != nullptr; link = &(*link)->next) {
        if (strcasecmp((*link)->key, key) == 0) {
            if (data == nullptr) assertion_failed(kModule, __LINE__, __func__);
            free(data);
            return *link;
        }
    }
    auto* entry = static_cast<HASH_ENTRY*>(xmalloc(sizeof(HASH_ENTRY)));
    if (entry == nullptr) assertion_failed(kModule, __LINE__, __func__, sizeof(HASH_ENTRY));
    entry->next = nullptr;
    entry->timestamp = 0;
    entry->key = xstrdup(key);
    entry->data = data;
    entry->value = 0;
    *link = entry;
    return entry;
}

void hash_purge(HASH_TABLE* table, const char* key) {
    if (table == nullptr || key == nullptr) return;
    for (HASH_ENTRY** link = &table->buckets[hash_key(key, table->size)]; *link != nullptr;
         link = &(*link)->next) {
        HASH_ENTRY* e = *link;
        if (e->key == nullptr) assertion_failed(kModule, __LINE__, __func__);
        if (strcasecmp(e->key, key) == 0) {
            *link = e->next;
            entry_free(e, __func__, __LINE__);
            return;
        }
    }
}

int hash_expire(HASH_TABLE* table, time_t age) {
    if (table == nullptr) return 0;
    time_t limit = time(nullptr) - age;
    int removed = 0;
    for (int i = 0; i < table->size; i++) {
        HASH_ENTRY** link = &table->buckets[i];
        while (*link != nullptr) {
            HASH_ENTRY* e = *link;
            if (e->timestamp <= limit) {
                *link = e->next;
                entry_free(e, __func__, __LINE__);
                removed++;
            } else {
                link = &e->next;
            }
        }
    }
    return removed;
}

void hash_destroy(HASH_TABLE* table) {
    if (table == nullptr) return;
    for (int i = 0; i < table->size; i++) {
        HASH_ENTRY* e = table->buckets[i];
        while (e != nullptr) {
            HASH_ENTRY* next = e->next;
            free(e->key);
            free(e->data);
            free(e);
            e = next;
        }
    }
    free(table->buckets);
    free(table);
}
