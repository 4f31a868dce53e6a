// The built-in web interface on the reserved host "quillvane.cfg": its
// pages, and the helpers other modules use to answer with a page of their
// own.
#pragma once

class Filebuf;
struct CONNECTION_T;

// Sends `buffer` as a complete "text/html" page with status 200, its length
// and "Cache-Control: no-cache", and records status, size and type in the
// request's log entry. Returns false when the client could not be written.
bool interface_send_response(CONNECTION_T* connection, Filebuf* buffer);
// Appends the interface's style sheet (the template "interface.css").
void interface_stylesheet(CONNECTION_T* connection, Filebuf* buffer);
