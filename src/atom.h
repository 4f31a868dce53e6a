// Reference counter shared by objects that several connections hold (rate
// groups, access rules, limits, statistics). Callers bracket New() and
// Delete() with atomlock.
#pragma once

#include <mutex>

extern std::mutex atomlock;

class Atom {
public:
    Atom() = default;
    ~Atom();
    Atom(const Atom&) = delete;
    Atom& operator=(const Atom&) = delete;

    void New() { count_++; }
    // True when the last reference is gone.
    bool Delete() { return --count_ == 0; }
    int count() const { return count_; }

private:
    int count_ = 1;
};
