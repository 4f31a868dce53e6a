// Timers run by the timer thread once a second: DNS cache cleaning, limit
// resets, cache expiry, log compression, configuration synchronisation.
#pragma once

#include <ctime>
#include <mutex>

struct TIMER_ENTRY {
    TIMER_ENTRY* prev;
    TIMER_ENTRY* next;
    int id;
    int interval;
    time_t due;
    int flags;  // bit 0: repeating
    void (*callback)(void*);
    void* argument;
};

struct TIMERS {
    // Held while callbacks run: a callback must not add timers.
    std::mutex lock;
    int next_id = 0;
    TIMER_ENTRY* head = nullptr;
};

TIMERS* timers_init();
// The daemon's timers live for the whole run; this is for short-lived lists.
void timers_free(TIMERS* timers);
int timers_add(TIMERS* timers, int interval, int repeat, void (*callback)(void*), void* argument);
// Runs every due timer as of `now` (the current time when 0).
void timers_check(TIMERS* timers, time_t now = 0);
// Body of the timer thread.
void* timer_thread(void*);
