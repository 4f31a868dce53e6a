#include "interface.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "main.h"
#include "network.h"
#include "protocol.h"
#include "templates.h"

#ifndef QV_VERSION
#define QV_VERSION "0.0.0"
#endif

namespace {

// The access permission that opens the interface's pages.
constexpr uint32_t ACCESS_INTERFACE = 0x1;

// The proxy's own name: -H, else the general section's host name.
std::string proxy_name() {
    if (proxyhost[0] != '\0') return proxyhost;
    return general_section != nullptr ? general_section->hostname_get() : "";
}

// The frame of an interface page, around a body that the pages of the
// interface fill in as they are built; for now it says that they are not.
bool page_placeholder(CONNECTION_T* connection) {
    Filebuf page;
    std::unique_ptr<char, decltype(&free)> host(string_to_html(proxy_name().c_str(), 0), free);
    static constexpr std::string_view kDoctype =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html>\n<head>\n";
    page.Add(kDoctype.data(), kDoctype.size());
    interface_stylesheet(connection, &page);
    if (template_section != nullptr) template_section->insert(connection, &page, "tooltip");
    std::string head = std::string("<title>Quillvane ") + QV_VERSION + " web interface for " +
                       (host ? host.get() : "") +
                       "</title>\n</head>\n<body onmousemove=\"overhere()\">\n"
                       "<div id=\"ToolTip\"></div>\n";
    page.Add(head.data(), head.size());
    if (template_section != nullptr) template_section->insert(connection, &page, "interfacehead");
    static constexpr std::string_view kBody =
        "<br>\n<table class=\"centerdialog\" width=\"60%\" align=\"center\">\n"
        "<tr><td align=\"center\">The web interface pages are not available yet.</td></tr>\n"
        "</table>\n</body>\n</html>\n";
    page.Add(kBody.data(), kBody.size());
    return interface_send_response(connection, &page);
}

}  // namespace

void interface_handle_request(CONNECTION_T* connection) {
    HEADER* r = connection->request;
    std::string_view path = r->path;
    // A plain request that names the interface in its path:
    // "/quillvane.cfg/..." is served as "/...".
    const size_t prefix = 1 + strlen(INTERFACE_HOST);
    if (r->kind == HEADER_ORIGIN_REQUEST && path.size() >= prefix &&
        strncasecmp(path.data() + 1, INTERFACE_HOST, prefix - 1) == 0)
        path.remove_prefix(prefix);

    // Templates (the logo, the arrows, the style sheet) are served to every
    // client: blocked pages shown to anyone use them.
    if (path.size() >= 9 && strncasecmp(path.data(), "/template", 9) == 0) {
        std::string name(path.size() > 10 ? path.substr(10) : std::string_view());
        // No such template: the client still gets an answer, or nothing
        // more on this connection.
        if (template_section == nullptr ||
            (!template_section->send(name.c_str(), connection, 200) &&
             !template_section->send("nofile", connection, 404)))
            connection->keepalive_client = 0;
        connection->entry.set_cachecode(9);
        return;
    }

    if (path != "/userstats" && !(connection->access_flags & ACCESS_INTERFACE)) {
        if (template_section == nullptr || !template_section->send("noaccess", connection, 200))
            connection->keepalive_client = 0;
        LogEntry& entry = connection->entry;
        entry.set_cachecode(9);
        entry.set_peercode(1);
        entry.peer = "quillvane";
        entry.status = 403;
        return;
    }

    if (!page_placeholder(connection)) connection->keepalive_client = 0;
    connection->entry.set_cachecode(9);
}

bool interface_send_response(CONNECTION_T* connection, Filebuf* buffer) {
    std::unique_ptr<HEADER, decltype(&http_header_free)> header(header_new(), http_header_free);
    header->kind = HEADER_RESPONSE;
    header->version = 2;
    header->status = 200;
    header->content_type = "text/html";
    header->cache_control = "no-cache";
    header->content_length = buffer ? buffer->length : 0;
    header->flags |= HEADER_HAS_LENGTH;

    LogEntry& entry = connection->entry;
    entry.status = 200;
    entry.size = header->content_length;
    entry.media_type = "text/html";

    if (header_send(header.get(), connection, 0, HEADER_MODE_CLIENT) < 0) return false;
    if ((connection->flags & REQ_HEAD) || buffer == nullptr || buffer->length == 0) return true;
    return net_filebuf_send(buffer, connection, 0) >= 0;
}

void interface_stylesheet(CONNECTION_T* connection, Filebuf* buffer) {
    if (template_section != nullptr) template_section->insert(connection, buffer, "interface.css");
}
