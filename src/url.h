// The URL record, its parser and its text forms.
#pragma once

#include <cstddef>
#include <string_view>

// A parsed absolute URL. Every string is a separate heap copy owned by the
// record; url_free releases them and the record.
struct URL {
    char* username;  // null unless the authority carries "user:password@"
    char* password;
    char* protocol;  // scheme, lower case, without "://"
    char* host;      // lower case, bytes outside 0x21-0x7F removed
    char* path;      // starts with "/", fragment removed
    int port;        // explicit, or the protocol's default
};

// The longest path a URL record holds. A longer request target is refused
// (URL_TOO_LONG) rather than cut, so that the request can be answered with
// 414 (RFC 9110 section 15.5.15).
inline constexpr size_t URL_PATH_MAX = 2047;

// Why url_parse gave no record.
enum UrlParseError {
    URL_OK = 0,
    URL_INVALID = 1,   // not an absolute URL of the accepted form
    URL_TOO_LONG = 2,  // the path exceeds URL_PATH_MAX characters
};

// The length of the scheme at the start of `text` when a valid scheme
// (RFC 3986 section 3.1) is followed by "://"; 0 otherwise.
size_t url_scheme_length(std::string_view text);
// Whether `host` is a registered name, an IPv4 address or a bracketed IPv6
// literal; white space, control bytes, "%", "@", "/" and the like are not.
bool url_host_valid(std::string_view host);

// Parses "scheme://[user:password@]host[:port][/path]" into a new record,
// or null. The authority ends at the first "/", "?" or "#" (RFC 3986
// section 3.2); an empty port means the default one, a port must be 1 to
// 65535, and user name and password must each be 1 to 128 characters. When
// `error` is given it receives the reason for a null result (URL_OK
// otherwise). Never logs.
URL* url_parse(const char* text, UrlParseError* error = nullptr);
// "%s://%s:%d%s" of protocol, host, port and path (the port always written).
char* url_create(const URL* url);
// Same port, protocol and host (ignoring case) and path (exactly), and the
// same user name and password where both records have them.
bool urlcmp(const URL* a, const URL* b);
void url_free(URL* url);
// 80 for "http", 21 for "ftp" (ignoring case), 0 for anything else.
int protocol_port(const char* protocol);

// Form encoding of at most n characters: a space becomes "+"; letters, digits,
// "+", ",", "-", ".", "/" and bytes of 0x80 and above are copied; every other
// byte becomes "%xx" (lower-case hexadecimal).
char* url_encode(const char* text, size_t n);
// Decoding of at most n characters: "+" becomes a space and "%" with two
// hexadecimal digits the byte they name. A "%" not followed by two
// hexadecimal digits within the text is copied as it stands; the input is
// never read past its end or past n. A decoded zero byte ends the C string.
char* url_decode(const char* text, size_t n);
// Removes in place every byte outside 0x21-0x7F.
void url_strip(char* s);
// A heap copy of a request path with the fragment (from the first "#") and
// every byte outside 0x21-0x7F removed; null when the result would exceed
// URL_PATH_MAX characters.
char* url_path_fix(const char* path);
