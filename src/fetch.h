// The internal HTTP client: fetches one URL through the upstream
// transaction (forwarding rules and the server pool apply), for loading the
// configuration from a URL and synchronising it from a master.
#pragma once

#include <list>

class Filebuf;
struct HEADER;
struct HTTP_HEADER;
struct URL;

struct HTTPRESPONSE {
    HEADER* header;
    Filebuf* body;
};

// GET of the URL with the given request lines (a fixed User-Agent when
// null); credentials in the URL are sent as Basic authorisation. The
// response header and body, or null on any failure (logged by the layers
// below). Free the result with httpresponse_free.
HTTPRESPONSE* http_fetch(const URL* url, const std::list<HTTP_HEADER>* headers);
void httpresponse_free(HTTPRESPONSE* response);
