// Sections whose rules the daemon does not build yet. Each still gets its
// object at start-up, so its schema is read and every value of the
// configuration is checked at load like any other section's: a typo in them
// is refused instead of passing unseen.
#pragma once

#include <string>

#include "section.h"

class GenericSection : public Section {
  public:
    GenericSection(const std::string& name, int lock_kind);
    // Nothing to build: the values are kept for the editor and for saving.
    void update() override;
};
