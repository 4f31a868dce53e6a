#include "interface.h"

#include <memory>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "network.h"
#include "templates.h"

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
