// Template variable expansion on arbitrary text with a small fixed map, and
// HTML escaping of the same text: the expansion of a Filebuf matches the
// string form, text without "@" is unchanged, the map grows by names only,
// and escaped text holds no character that could open markup.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "filebuf.h"
#include "misc.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

const std::map<std::string, std::string>& base_map() {
    static const std::map<std::string, std::string> map = {
        {"who", "me"}, {"a", "A"}, {"empty", ""}, {"at", "@who@"}, {"long", std::string(200, 'L')},
    };
    return map;
}

void check_html(const char* html) {
    std::string text(html);
    // Drop the line breaks the escaper adds itself; what remains must hold
    // no raw markup character and only the references it writes.
    for (size_t p; (p = text.find("<br>")) != std::string::npos;) text.erase(p, 4);
    static const char* const kReferences[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;", "&nbsp;"};
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        check(c != '<' && c != '>' && c != '"' && c != '\'');
        if (c != '&') continue;
        bool known = false;
        for (const char* r : kReferences)
            if (text.compare(i, strlen(r), r) == 0) known = true;
        check(known);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    std::map<std::string, std::string> by_string = base_map();
    std::string expanded = variables_expand(by_string, text);

    std::map<std::string, std::string> by_buffer = base_map();
    Filebuf buffer;
    if (size > 0) check(buffer.Add(text.data(), text.size()) == 1);
    variables_parse(by_buffer, &buffer);
    check(std::string(buffer.data != nullptr ? buffer.data : "", buffer.length) == expanded);
    check(by_buffer == by_string);

    size_t ats = 0;
    for (char c : text) ats += c == '@';
    if (ats == 0) check(expanded == text);
    check(by_string.size() <= base_map().size() + ats);
    for (const auto& [name, value] : by_string) {
        check(name.size() <= 63);
        if (base_map().count(name) == 0) check(value.empty());
    }
    // Each "@" yields at most the longest value.
    check(expanded.size() <= text.size() + ats * 200);

    int flags = size > 0 ? data[0] & 7 : 0;
    int line_length = size > 1 ? data[1] % 8 - 1 : 0;
    char* html = string_to_html(text.c_str(), flags, line_length);
    check_html(html);
    free(html);
    return 0;
}
