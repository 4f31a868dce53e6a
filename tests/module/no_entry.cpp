// A shared library in the module directory without the entry point
// noentry_load.
extern "C" int noentry_version() {
    return 1;
}
