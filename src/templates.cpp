#include "templates.h"

#include <strings.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "misc.h"
#include "network.h"
#include "socket.h"

namespace {
struct Page {
    const char* name;
    const char* title;
    const char* message;
};

// Title and message of each built-in page; @NAME@ stands for the value of
// the template variable NAME.
constexpr Page kPages[] = {
    {"unknown", "Error", "Error"},
    {"badrequest", "Bad Request", "Bad Request"},
    {"badresponse", "Bad Response", "Bad Response"},
    {"nodns", "DNS Lookup failed", "DNS Lookup for @HTTP_HOST@ failed"},
    {"nofile", "File not found", "@HTTP_FILE@ not found"},
    {"nocache", "Cache file not found", "@URL@ not found"},
    {"noconnect", "Connection failed", "Connection to @HTTP_HOST@:@HTTP_PORT@ failed"},
    {"blocked", "Page Blocked", "@URL@ is blocked"},
    {"badprotocol", "Protocol not implemented", "Protocol not implemented"},
    {"noaccess", "Access denied", "Access denied"},
    {"badauth", "Authentication required", "Authentication required"},
    {"downloadlimit", "Download transfer limit exceeded",
     "You have exceeded your download limit of @DOWNLOADLIMIT@ bytes"},
    {"uploadlimit", "Upload transfer limit exceeded",
     "You have exceeded your upload limit of @UPLOADLIMIT@ bytes"},
    {"maxrequests", "Request limit exceeded", "Request limit exceeded"},
    {"password", "Password cache", "@PASSCOUNT@ cached records for @USERNAME@ removed"},
    {"interface", "quillvane", "The web interface is not available in this build"},
};

const Page* page_find(const char* name) {
    if (name == nullptr) return nullptr;
    for (const Page& page : kPages)
        if (strcasecmp(page.name, name) == 0) return &page;
    return nullptr;
}

// Replaces @NAME@ by the HTML-escaped value of the variable; "@@" is "@".
std::string expand(CONNECTION_T* conn, const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p != '@') {
            out += *p;
            continue;
        }
        const char* end = strchr(p + 1, '@');
        if (end == nullptr) {
            out += p;
            break;
        }
        std::string name(p + 1, end);
        if (name.empty()) {
            out += '@';
        } else if (conn != nullptr) {
            auto it = conn->variables.find(name);
            if (it != conn->variables.end()) {
                std::unique_ptr<char, decltype(&free)> html(string_to_html(it->second.c_str(), 0),
                                                            free);
                if (html) out += html.get();
            }
        }
        p = end;
    }
    return out;
}
}  // namespace

TemplateSection* template_section = new TemplateSection;

Filebuf* TemplateSection::get(CONNECTION_T* connection, const char* name, int*) {
    auto buffer = std::make_unique<Filebuf>();
    if (!insert(connection, buffer.get(), name)) return nullptr;
    return buffer.release();
}

int TemplateSection::insert(CONNECTION_T* connection, Filebuf* buffer, const char* name) {
    const Page* page = page_find(name);
    if (page == nullptr || buffer == nullptr) return 0;
    std::string html =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html>\n<head>\n"
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n<title>" +
        expand(connection, page->title) + "</title>\n</head>\n<body>\n<h1>" +
        expand(connection, page->title) + "</h1>\n<p>" + expand(connection, page->message) +
        "</p>\n</body>\n</html>\n";
    return buffer->Add(html.data(), html.size());
}

bool TemplateSection::send(const char* name, CONNECTION_T* connection, int code) {
    if (connection == nullptr || connection->client == nullptr || connection->client->closed)
        return false;
    int entry_code = -1;
    std::unique_ptr<Filebuf> page(get(connection, name, &entry_code));
    if (!page) return false;
    if (entry_code > 0) code = entry_code;

    std::unique_ptr<HEADER, decltype(&http_header_free)> header(header_new(), http_header_free);
    header->kind = HEADER_RESPONSE;
    header->version = 2;
    header->status = code;
    header->lines.push_back({HTTP_HEADER_PASS, "X-Template", name});
    header->content_type = "text/html";
    header->cache_control = "no-cache";
    header->content_length = page->length;
    header->flags |= HEADER_HAS_LENGTH;

    LogEntry& entry = connection->entry;
    entry.set_cachecode(2);
    entry.set_peercode(1);
    entry.peer = "quillvane";
    entry.status = code;
    entry.size = page->length;
    entry.media_type = "text/html";

    if (header_send(header.get(), connection, 0, HEADER_MODE_CLIENT) < 0) return false;
    if (!(connection->flags & REQ_HEAD) && page->length > 0 &&
        net_filebuf_send(page.get(), connection, 0) < 0)
        return false;
    putlog(LOG_TEMPLATE, "[IP:%s] sent %s", connection->ip ? connection->ip : "-", name);
    return true;
}
