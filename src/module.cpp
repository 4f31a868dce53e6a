// Processing stages, hooks and loadable modules.
#include "module.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <tinyxml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "log.h"
#include "main.h"
#include "section.h"
#include "xml.h"

Processors processors;
Hooks hooks;
Protocols protocols;

namespace {

// Stages whose remaining functions are skipped once one returns 1: a check
// that blocked has already answered the client, and an authenticator or
// request modifier that answered ends the request. Rewriting stages (3, 5,
// 6) let every function see the text.
bool stage_stops(int stage) {
    switch (stage) {
        case STAGE_REQUEST_CHECK:
        case STAGE_REQUEST_MODIFY:
        case STAGE_RESPONSE_CHECK:
        case STAGE_BUFFER_CHECK:
        case STAGE_AUTHENTICATE:
            return true;
        default:
            return false;
    }
}

std::string real_path(const std::string& path) {
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    return real ? std::string(real.get()) : std::string();
}

std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Code is loaded only from places that no other user can change: neither the
// directory nor the library may be writable by group or others (root and the
// owner can write anyway).
bool writable_by_others(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The resolved module directory, or "" (logged) when it does not exist or may
// be changed by other users.
std::string module_directory() {
    std::string real = real_path(moduledir);
    struct stat st {};
    const bool found = !real.empty() && stat(real.c_str(), &st) == 0;
    if (!found || !S_ISDIR(st.st_mode)) {
        const int e = errno;
        putlog(LOG_ERROR | LOG_MODULE, "cannot read module directory %s", moduledir);
        if (!found)
            putlog(LOG_ERROR | LOG_MODULE, "[system: %s:%d:%s], in %s, %s",
                   real.empty() ? "realpath" : "stat", e, strerror(e), "module_directory",
                   "reading the module directory");
        return "";
    }
    if (writable_by_others(st)) {
        putlog(LOG_ERROR | LOG_MODULE, "refusing module directory %s: writable by other users",
               moduledir);
        return "";
    }
    return real;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

void library_close(void* handle, const std::string& library) {
    if (dlclose(handle) != 0) {
        const char* why = dlerror();
        putlog(LOG_ERROR | LOG_MODULE, "%s closing %s", why ? why : "", library.c_str());
    }
}

// The section schema that section constructors read, replaced by a module's
// schema for the lifetime of this object. Nothing keeps pointers into the
// section file between section constructions, so a copy restores it.
class SchemaSwap {
  public:
    explicit SchemaSwap(const TiXmlDocument& schema) : saved_(sectionxml) { sectionxml = schema; }
    ~SchemaSwap() { sectionxml = saved_; }
    SchemaSwap(const SchemaSwap&) = delete;
    SchemaSwap& operator=(const SchemaSwap&) = delete;

  private:
    TiXmlDocument saved_;
};

// What a module may leave behind in the daemon's tables while it loads.
struct Registrations {
    Processors processors;
    Hooks hooks;
    Protocols protocols;
    std::map<std::string, Section*> sections;

    static Registrations current() { return {::processors, ::hooks, ::protocols, Section::map}; }
    bool operator==(const Registrations&) const = default;
};

}  // namespace

// Processors.

int Processors::Add(ProcessorFunction function, int stage) {
    if (function == nullptr) return 0;
    for (const Entry& entry : entries)
        if (entry.function == function) return 0;
    entries.push_back({stage, function});
    return 1;
}

int Processors::Remove(ProcessorFunction function) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [function](const Entry& entry) { return entry.function == function; });
    if (it == entries.end()) return 0;
    entries.erase(it);
    return 1;
}

bool Processors::Has(int stage) const {
    return std::any_of(entries.begin(), entries.end(),
                       [stage](const Entry& entry) { return entry.stage == stage; });
}

int Processors::Execute(int stage, CONNECTION_T* conn, Filebuf* buffer) {
    const bool stops = stage_stops(stage);
    int result = 0;
    for (const Entry& entry : entries) {
        if (entry.stage != stage) continue;
        result = entry.function(conn, buffer);
        if (stops && result == 1) break;
    }
    return result;
}

// Hooks.

int Hooks::Add(HookFunction function, int number) {
    if (function == nullptr) return 0;
    for (const Entry& entry : entries)
        if (entry.function == function) return 0;
    entries.push_back({number, function});
    return 1;
}

int Hooks::Remove(HookFunction function) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [function](const Entry& entry) { return entry.function == function; });
    if (it == entries.end()) return 0;
    entries.erase(it);
    return 1;
}

int Hooks::Execute(int number, void* a, void* b) {
    int result = 0;
    for (const Entry& entry : entries) {
        if (entry.number != number) continue;
        result = entry.function(a, b);
        if (result == 1) break;
    }
    return result;
}

// Protocols.

int Protocols::Add(ProtocolFunction function, const std::string& name) {
    if (function == nullptr) return 0;
    for (const Entry& entry : entries)
        if (entry.function == function) return 0;
    entries.push_back({name, function});
    return 1;
}

int Protocols::Remove(ProtocolFunction function) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [function](const Entry& entry) { return entry.function == function; });
    if (it == entries.end()) return 0;
    entries.erase(it);
    return 1;
}

int Protocols::Execute(const std::string& name, CONNECTION_T* conn) {
    for (const Entry& entry : entries)
        if (entry.name == name) return entry.function(conn);
    return -1;
}

// Modules.

void modules_load() {
    std::unique_ptr<DIR, DirCloser> dir(opendir(moduledir));
    if (!dir) {
        // No directory simply means no modules are installed.
        if (errno == ENOENT) {
            putlog(LOG_MODULE | LOG_DEBUG, "no module directory %s", moduledir);
            return;
        }
        putlog(LOG_ERROR | LOG_MODULE, "cannot read module directory %s: %s", moduledir,
               strerror(errno));
        return;
    }
    if (module_directory().empty()) return;

    // Directory order is arbitrary; name order makes the order in which the
    // modules' functions run the same on every start.
    std::vector<std::string> files;
    while (const dirent* entry = readdir(dir.get())) {
        std::string file = entry->d_name;
        if (file == "." || file == "..") continue;
        size_t dot = file.rfind('.');
        if (dot == std::string::npos || file.compare(dot, std::string::npos, ".so") != 0) continue;
        files.push_back(std::move(file));
    }
    dir.reset();
    std::sort(files.begin(), files.end());

    std::string base = moduledir;
    if (base.empty() || base.back() != '/') base += '/';
    for (const std::string& file : files) {
        std::string name = file.substr(0, file.rfind('.'));
        if (name.starts_with("lib")) name.erase(0, 3);
        // "lib.so" or ".so" names no module: there is no entry point to look for.
        if (name.empty()) continue;
        std::string library = base + file;
        struct stat st {};
        if (stat(library.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        module_load(name, library, base + name + ".xml");
    }
}

int module_load(const std::string& name, const std::string& library, const std::string& schema) {
    std::string directory = module_directory();
    if (directory.empty()) return 0;

    // Only a library of the module directory itself, after symbolic links,
    // and not one that other users may replace.
    std::string real = real_path(library);
    if (real.empty()) {
        putlog(LOG_ERROR | LOG_MODULE, "%s failed to load %s", strerror(errno), library.c_str());
        return 0;
    }
    if (parent_of(real) != directory || real_path(parent_of(schema)) != directory) {
        putlog(LOG_ERROR | LOG_MODULE, "refusing module %s: not in module directory %s",
               library.c_str(), moduledir);
        return 0;
    }
    struct stat st {};
    if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        putlog(LOG_ERROR | LOG_MODULE, "refusing module %s: not a regular file", library.c_str());
        return 0;
    }
    if (writable_by_others(st)) {
        putlog(LOG_ERROR | LOG_MODULE, "refusing module %s: writable by other users",
               library.c_str());
        return 0;
    }

    void* handle = dlopen(real.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        putlog(LOG_ERROR | LOG_MODULE, "%s failed to load %s", why ? why : "", library.c_str());
        return 0;
    }

    std::string symbol = name + "_load";
    dlerror();
    auto load = reinterpret_cast<bool (*)()>(dlsym(handle, symbol.c_str()));
    if (load == nullptr) {
        const char* why = dlerror();
        putlog(LOG_ERROR | LOG_MODULE, "%s loading %s ", why ? why : "", library.c_str());
        return 0;
    }

    TiXmlDocument document_schema;
    if (!document_schema.LoadFile(schema.c_str())) {
        const char* why = document_schema.ErrorDesc();
        putlog(LOG_ERROR | LOG_MODULE, "Error: %s when parsing %s", why ? why : "", schema.c_str());
        library_close(handle, library);
        return 0;
    }

    Registrations before = Registrations::current();
    bool loaded = false;
    {
        SchemaSwap swap(document_schema);
        // A module that throws has failed to load; it must not end the start.
        try {
            loaded = load();
        } catch (...) {
            loaded = false;
        }
    }
    if (loaded) {
        putlog(LOG_MODULE, "loaded %s", library.c_str());
        return 1;
    }

    putlog(LOG_ERROR | LOG_MODULE, "failed to load %s", library.c_str());
    // Registrations and sections a failed module left behind would point into
    // unmapped code once it is closed: they are withdrawn, and the library is
    // then closed only when it had left nothing, since anything else it set up
    // (a timer, a thread) may still reach its code.
    if (Registrations::current() == before) {
        library_close(handle, library);
    } else {
        processors = before.processors;
        hooks = before.hooks;
        protocols = before.protocols;
        Section::map = before.sections;
    }
    return 0;
}
