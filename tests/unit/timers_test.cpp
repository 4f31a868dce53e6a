#include "timers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> fired;

void record(void* arg) { fired.emplace_back(static_cast<const char*>(arg)); }

TEST(Timers, DueOrderAndRepeat) {
    fired.clear();
    TIMERS* t = timers_init();
    const time_t now = time(nullptr);
    timers_add(t, 60, 1, record, const_cast<char*>("a"));
    timers_add(t, 60, 1, record, const_cast<char*>("b"));
    timers_add(t, 5, 0, record, const_cast<char*>("once"));
    EXPECT_EQ(3, t->next_id);

    timers_check(t, now + 4);
    EXPECT_TRUE(fired.empty());
    timers_check(t, now + 5);
    EXPECT_EQ((std::vector<std::string>{"once"}), fired);

    // Same interval: they fire in the order they were added.
    fired.clear();
    timers_check(t, now + 60);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), fired);

    // Late by 5 s: the next run is due at the old due time plus 60 seconds.
    fired.clear();
    timers_check(t, now + 125);
    EXPECT_EQ(2u, fired.size());
    ASSERT_NE(nullptr, t->head);
    EXPECT_EQ(now + 180, t->head->due);

    // So late that old due + 60 has passed too: due at the next tick.
    fired.clear();
    timers_check(t, now + 400);
    EXPECT_EQ(2u, fired.size());
    EXPECT_EQ(now + 401, t->head->due);
    timers_free(t);
}

TEST(Timers, IntervalZeroRunsOncePerTick) {
    fired.clear();
    TIMERS* t = timers_init();
    const time_t now = time(nullptr);
    timers_add(t, 0, 1, record, const_cast<char*>("z"));
    timers_check(t, now);
    EXPECT_EQ(1u, fired.size()) << "a re-inserted timer does not run twice in one pass";
    timers_check(t, now + 1);
    timers_check(t, now + 2);
    EXPECT_EQ(3u, fired.size());
    timers_free(t);
}

}  // namespace
