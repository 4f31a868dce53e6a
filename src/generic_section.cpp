#include "generic_section.h"

GenericSection::GenericSection(const std::string& name, int lock_kind) : Section(name, lock_kind) {}

void GenericSection::update() {}
