// Pages the proxy answers with itself: error and block pages by name.
#pragma once

#include <string>

class Filebuf;
struct CONNECTION_T;

// The built-in pages. Every variable put into a page is HTML-escaped.
class TemplateSection {
  public:
    // A new buffer with the page's HTML, or null for an unknown name. `code`
    // is left alone: no configured entry overrides the caller's status.
    Filebuf* get(CONNECTION_T* connection, const char* name, int* code);
    // Appends the page to `buffer`; 1, or 0 for an unknown name.
    int insert(CONNECTION_T* connection, Filebuf* buffer, const char* name);
    // Sends the page as the whole response with status `code`; false when
    // nothing was sent (unknown name, or the client is gone).
    bool send(const char* name, CONNECTION_T* connection, int code);
};

extern TemplateSection* template_section;
