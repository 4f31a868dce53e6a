// Processing stages, hooks and loadable modules.
//
// Filters, authenticators and plug-ins never call each other: each registers
// plain functions in one of three process-wide registries, and the request
// path runs whatever is registered at fixed points. Section constructors
// register while start-up builds them, so the order in which sections are
// created is the order in which the functions of one stage run; modules from
// the module directory register theirs afterwards.
//
// Registration happens only on the main thread during start-up, before any
// connection thread exists. Afterwards the registries are only read, without
// locks, by any number of threads.
//
// A module is a shared library <name>.so or lib<name>.so in the module
// directory. It exports, with C linkage, `bool <name>_load()`, which creates
// its section (reading the schema file <name>.xml of the module directory)
// and registers its functions here. Modules bind to these registries and to
// the rest of the daemon by name.
#pragma once

#include <string>
#include <vector>

struct CONNECTION_T;
class Filebuf;

// Processing stages: where Processors::Execute is run and what the buffer
// argument holds.
inline constexpr int STAGE_REQUEST_CHECK = 0;    // null; 1: blocked, client answered
inline constexpr int STAGE_REQUEST_MODIFY = 1;   // request body; may set `reply`
inline constexpr int STAGE_RESPONSE_CHECK = 2;   // buffered response body; 1: blocked
inline constexpr int STAGE_RESPONSE_MODIFY = 3;  // buffered response body, rewritten in place
inline constexpr int STAGE_BUFFER_CHECK = 4;     // null; non-zero: buffer the response body
inline constexpr int STAGE_REQUEST_HEADER = 5;   // raw request header text with its zero byte
inline constexpr int STAGE_RESPONSE_HEADER = 6;  // raw upstream reply header text
inline constexpr int STAGE_AUTHENTICATE = 7;     // request body; may set `reply` and `body`

// Hooks: where Hooks::Execute is run and with which arguments.
inline constexpr int HOOK_CONFIGURE = 0;      // null, null: once, after the configuration loads
inline constexpr int HOOK_PRE_RESPONSE = 1;   // connection, buffered body; 1: response handled
inline constexpr int HOOK_POST_RESPONSE = 2;  // connection, buffered body; non-zero: sent

using ProcessorFunction = int (*)(CONNECTION_T* conn, Filebuf* buffer);
using HookFunction = int (*)(void* a, void* b);
using ProtocolFunction = int (*)(CONNECTION_T* conn);

// Functions by stage number, in registration order. A function is held at
// most once, whatever its stage.
class Processors {
  public:
    // 0 without change when the function is already registered (or null);
    // otherwise appends it and returns 1.
    int Add(ProcessorFunction function, int stage);
    // Removes the first element with that function: 1, or 0 when none.
    int Remove(ProcessorFunction function);
    // Runs the functions of the stage in order. In stages 0, 1, 2, 4 and 7
    // the rest are skipped once one returns 1; in the others every function
    // runs. The result of the last function run, 0 when none ran.
    int Execute(int stage, CONNECTION_T* conn, Filebuf* buffer);
    // Whether any function is registered for the stage: callers skip
    // preparing a stage's buffer when nothing would read it.
    bool Has(int stage) const;
    size_t size() const { return entries.size(); }
    bool operator==(const Processors&) const = default;

  private:
    struct Entry {
        int stage;
        ProcessorFunction function;
        bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> entries;
};

// Functions by hook number, in registration order, each held at most once.
class Hooks {
  public:
    int Add(HookFunction function, int number);
    int Remove(HookFunction function);
    // Runs the functions of the hook in order and stops at the first that
    // returns 1. The result of the last function run, 0 when none ran.
    int Execute(int number, void* a, void* b);
    size_t size() const { return entries.size(); }
    bool operator==(const Hooks&) const = default;

  private:
    struct Entry {
        int number;
        HookFunction function;
        bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> entries;
};

// Protocol handlers by URL scheme, in registration order, each function
// held at most once.
class Protocols {
  public:
    int Add(ProtocolFunction function, const std::string& name);
    int Remove(ProtocolFunction function);
    // The result of the first handler whose name equals `name` exactly
    // (case-sensitive), or -1 when none has that name.
    int Execute(const std::string& name, CONNECTION_T* conn);
    size_t size() const { return entries.size(); }
    bool operator==(const Protocols&) const = default;

  private:
    struct Entry {
        std::string name;
        ProtocolFunction function;
        bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> entries;
};

extern Processors processors;
extern Hooks hooks;
extern Protocols protocols;

// Loads every module of `moduledir`, in file-name order. Called once during
// start-up, after the built-in sections exist and before the configuration
// is read; a module that cannot be loaded is logged and skipped.
void modules_load();
// Loads one module: `library` and `schema` must be files of `moduledir`.
// The result of the module's load function, 0 on any failure.
int module_load(const std::string& name, const std::string& library, const std::string& schema);
