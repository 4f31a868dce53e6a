// The built-in web interface on the reserved host "quillvane.cfg": its
// pages, and the helpers other modules use to answer with a page of their
// own.
#pragma once

class Filebuf;
struct CONNECTION_T;

// Serves one request for the interface host completely: "/template/<name>"
// sends that template to anyone; every other page needs the interface
// permission of the connection's access rights.
void interface_handle_request(CONNECTION_T* connection);
// Sends `buffer` as a complete "text/html" page with status 200, its length
// and "Cache-Control: no-cache", and records status, size and type in the
// request's log entry. Returns false when the client could not be written.
bool interface_send_response(CONNECTION_T* connection, Filebuf* buffer);
// Appends the interface's style sheet (the template "interface.css").
void interface_stylesheet(CONNECTION_T* connection, Filebuf* buffer);

// Pages the URL commands show in place of the object, each a complete page
// sent with interface_send_response. Everything they show from the request,
// the response and the connection is HTML-escaped, and credentials and
// cookies in header values are masked as in the log.
//
// "headers": the client's request header and the server's response header.
bool show_headers(CONNECTION_T* connection);
// "profiles" and "mimeprofiles": the active profiles, then the user and the
// LDAP profiles.
bool show_profiles(CONNECTION_T* connection);
// "variables": the connection's template variables.
bool show_variables(CONNECTION_T* connection);
