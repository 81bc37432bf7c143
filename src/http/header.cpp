// HEADER record and parsers; see header.h for the contract.
#include "http/header.h"

#include <ctype.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "core/http_date.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "core/trim.h"
#include "http/content_type.h"
#include "http/url.h"

namespace {

// Replaces an owned string field by a copy of `length` characters.
void set_field(char*& field, const char* text, size_t length)
{
    char* copy = xstrndup(text, length);
    if (copy == NULL)
        FATAL_ALLOC("src/header", length + 1);
    free(field);
    field = copy;
}

void set_field(char*& field, const std::string& value)
{
    set_field(field, value.data(), value.size());
}

// A list-valued field (RFC 9110, 5.3): the lines of a message are one
// list, in order, so a repeated line adds its elements after the earlier
// ones. Only a repeated line costs an allocation more, and the field's block
// grows geometrically (to at least twice its text): a header of many short
// repeated lines, as large as the header block may be, would otherwise copy
// the whole field once per line.
void add_to_list_field(char*& field, const std::string& value)
{
    if (field == NULL || field[0] == '\0') {
        set_field(field, value);
        return;
    }
    if (value.empty())
        return;
    size_t had = strlen(field);
    size_t needed = had + 2 + value.size() + 1;
    char* joined = field;
    if (needed > malloc_usable_size(field)) {
        size_t grown = std::max(needed, 2 * (had + 1));
        joined = (char*)xrealloc_uncleared(field, grown);
        if (joined == NULL)
            FATAL_ALLOC("src/header", grown);
    }
    memcpy(joined + had, ", ", 2);
    memcpy(joined + had + 2, value.data(), value.size());
    joined[had + 2 + value.size()] = '\0';
    field = joined;
}

char* copy_or_null(const char* text)
{
    char* copy = NULL;
    if (text != NULL)
        set_field(copy, text, strlen(text));
    return copy;
}

inline bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_token(std::string_view text)
{
    if (text.empty())
        return false;
    for (unsigned char c : text)
        if (!is_token_char(c))
            return false;
    return true;
}

// `text` without the blanks around it, as a view into it.
std::string_view trimmed(std::string_view text)
{
    return trimmed_by(text, is_blank);
}

// Calls visit(element) for each trimmed, non-empty element of a
// comma-separated list, in order, while it returns true. The elements are
// views into `value`: a message's Connection and Content-Length lines are
// read on every request, and a copy of each element would cost allocations.
template <class Visit>
void each_list_element(std::string_view value, Visit visit)
{
    size_t start = 0;
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos)
            comma = value.size();
        std::string_view element = trimmed(value.substr(start, comma - start));
        if (!element.empty() && !visit(element))
            return;
        start = comma + 1;
    }
}

// True when `text` is `name`, case aside.
bool same_name(std::string_view text, const char* name)
{
    size_t length = strlen(name);
    return text.size() == length && strncasecmp(text.data(), name, length) == 0;
}

// Decodes an authority piece into out; false when it holds a zero byte.
bool authority_decode(const char* text, size_t length, std::string& out)
{
    char* decoded = url_authority_decode(text, length);
    if (decoded == NULL)
        return false;
    out = decoded;
    free(decoded);
    return true;
}

// Value of a Connection or Proxy-Connection line, given what the lines
// before it said (`current`): the lines of a message are one list, so a
// "close" in any of them closes (0); else 1 when an option is
// "keep-alive", else `current`.
int connection_option(const std::string& value, int current)
{
    if (current == 0)
        return 0;
    bool keep_alive = false, close = false;
    each_list_element(value, [&](std::string_view option) {
        if (same_name(option, "close")) {
            close = true;
            return false;
        }
        if (option.size() >= 10 && strncasecmp(option.data(), "keep-alive", 10) == 0)
            keep_alive = true;
        return true;
    });
    if (close)
        return 0;
    return keep_alive ? 1 : current;
}

// What the line parser learns about the framing while it walks the lines.
struct Framing {
    bool length_seen = false;
    bool length_invalid = false;
    size_t length = 0;
    bool coding_seen = false;
    std::vector<std::string> codings; // transfer codings in order, lower-case
    int host_lines = 0;
    int proxy_authorization_lines = 0;
    int content_type_lines = 0;
    bool content_type_comma = false; // a Content-Type value holds a ','
    int if_modified_since_lines = 0;
};

// Reads a Content-Length value: one or more decimal numbers joined by commas
// (a length some sender repeated, RFC 9110 8.6), all equal, and equal to any
// earlier Content-Length. Every element must be a number: an empty value,
// a blank one, or an empty element ("5,", ",5", "5,,5") is no length, and
// the framing cannot be trusted (RFC 9112 6.3).
void read_content_length(const std::string& value, Framing& framing)
{
    std::string_view rest(value);
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view element = trimmed(rest.substr(0, comma));
        if (element.empty()) {
            framing.length_invalid = true;
            return;
        }
        size_t number = 0;
        for (char c : element) {
            if (c < '0' || c > '9') {
                framing.length_invalid = true;
                return;
            }
            size_t digit = (size_t)(c - '0');
            if (number > (SIZE_MAX - digit) / 10) {
                framing.length_invalid = true;
                return;
            }
            number = number * 10 + digit;
        }
        if (framing.length_seen && number != framing.length) {
            framing.length_invalid = true;
            return;
        }
        framing.length_seen = true;
        framing.length = number;
        if (comma == std::string_view::npos)
            return;
        rest.remove_prefix(comma + 1);
    }
}

void read_transfer_coding(const std::string& value, Framing& framing)
{
    framing.coding_seen = true;
    each_list_element(value, [&](std::string_view element) {
        std::string coding(trimmed(element.substr(0, element.find(';'))));
        string_tolower(&coding[0]);
        framing.codings.push_back(coding);
        return true;
    });
}

bool is_request(const HEADER* header)
{
    return header->type == REQUEST_CONNECT || header->type == REQUEST_PROXY ||
           header->type == REQUEST_TRANSPARENT;
}

// True when the field name is `literal`, case aside. Most lines name none
// of the fields the parser knows: comparing the lengths first spares them
// a string comparison against every one.
template <size_t N>
bool is_name(const std::string& name, const char (&literal)[N])
{
    return name.size() == N - 1 && strcasecmp(name.c_str(), literal) == 0;
}

// Where the name of a header line lies: the text before its first ':',
// without the blanks between it and the ':' (a response may carry them, and
// a proxy takes them out, RFC 9112 5.1). false for a line without ':', and,
// unless `empty_value` admits it, for one with nothing after its ':' (no
// header line but for the fields that count when empty, counts_when_empty).
struct LineName {
    size_t colon;
    size_t start;
    size_t end;
};

bool line_name(std::string_view line, LineName& name, bool empty_value = false)
{
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || (colon + 1 == line.size() && !empty_value))
        return false;
    name.colon = colon;
    name.start = 0;
    name.end = colon;
    if (name.end > 0 && is_blank(line[name.end - 1])) {
        while (name.start < name.end && is_blank(line[name.start]))
            name.start++;
        while (name.end > name.start && is_blank(line[name.end - 1]))
            name.end--;
    }
    return true;
}

// A byte no field line of a request may hold (RFC 9112 5, RFC 9110 5.5):
// controls but the tab, and DEL. Bytes of 0x80 and above (obs-text) pass.
inline bool is_forbidden_control(unsigned char c)
{
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

// Whether `length` bytes at `text` hold a byte is_forbidden_control
// refuses. Eight bytes at a time: every request line is looked at whole,
// and a byte-by-byte look cost a tenth of the parse.
bool holds_forbidden_control(const char* text, size_t length)
{
    const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        memcpy(&word, text + i, 8);
        // A byte below 0x20, or one equal to 0x7f (zero once xored), sets
        // its high bit here; a byte of 0x80 and above never does.
        uint64_t deleted = word ^ (ones * 0x7f);
        uint64_t suspects = ((word - ones * 0x20) | (deleted - ones)) & ~word & highs;
        if (suspects == 0)
            continue;
        for (size_t j = i; j < i + 8; j++)
            if (is_forbidden_control((unsigned char)text[j]))
                return true;
    }
    for (; i < length; i++)
        if (is_forbidden_control((unsigned char)text[i]))
            return true;
    return false;
}

// The fields whose line counts even with nothing after its ':', as it
// does with blanks there: the framing fields, whose empty value is no
// length (RFC 9112 6.3) and no coding, and Host, of which a request holds
// one line only (RFC 9112 3.2). Ignored, an empty Content-Length would
// leave its body to be read as the next request; an empty line repeating
// one of them would hide that it was repeated.
bool counts_when_empty(std::string_view name)
{
    return same_name(name, "Content-Length") || same_name(name, "Transfer-Encoding") ||
           same_name(name, "Host");
}

// Assigns one logical header line to the record. Returns 0 or a refusal.
int parse_line(HEADER* header, std::string_view line, Framing& framing)
{
    bool request = is_request(header);
    LineName where;
    if (!line_name(line, where, true)) {
        // A request line that is no field line would be read by the next
        // party some other way (as part of the line before, as a name of
        // its own): the request is refused rather than sent on without it.
        return request ? 400 : 0;
    }
    // Name and value are cut from the line where their blanks end, each
    // copied once.
    std::string_view name_text = line.substr(where.start, where.end - where.start);
    if (where.colon + 1 == line.size() && !counts_when_empty(name_text))
        return 0;
    // Blanks before the ':' let two parties read two different names.
    if (request && where.end != where.colon)
        return 400;
    if (!is_token(name_text))
        return request ? 400 : 0;
    std::string name(name_text);
    size_t value_start = where.colon + 1, value_end = line.size();
    while (value_start < value_end && is_blank(line[value_start]))
        value_start++;
    while (value_end > value_start && is_blank(line[value_end - 1]))
        value_end--;
    std::string value(line.substr(value_start, value_end - value_start));
    int passthrough = 0;

    if (is_name(name, "Content-length")) {
        read_content_length(value, framing);
        if (framing.length_seen && !framing.length_invalid) {
            header->content_length = framing.length;
            header->flags |= HEADER_HAS_LENGTH;
        }
    } else if (is_name(name, "Transfer-Encoding")) {
        read_transfer_coding(value, framing);
    } else if (is_name(name, "Content-Type")) {
        set_field(header->content_type, value);
        set_field(header->mime_type, value.data(), std::min(value.size(), value.find(';')));
        framing.content_type_lines++;
        framing.content_type_comma = framing.content_type_comma || value.find(',') != std::string::npos;
    } else if (is_name(name, "Content-Encoding")) {
        add_to_list_field(header->content_encoding, value);
    } else if (is_name(name, "Accept-Encoding")) {
        add_to_list_field(header->accept_encoding, value);
    } else if (is_name(name, "Location")) {
        set_field(header->location, value);
        // Written from the record in a response only: in a request this
        // line (and Expires, Last-Modified, X-Cache) is the client's word
        // to the origin, a PUT's Last-Modified say, and goes on as it came.
        passthrough = request ? 1 : 0;
    } else if (is_name(name, "Authorization")) {
        set_field(header->authorization, value);
    } else if (is_name(name, "Proxy-Authenticate")) {
        set_field(header->proxy_authenticate, value);
    } else if (is_name(name, "Proxy-Authorization")) {
        framing.proxy_authorization_lines++;
        set_field(header->proxy_authorization, value);
    } else if (is_name(name, "Referer")) {
        set_field(header->referer, value);
    } else if (is_name(name, "User-Agent")) {
        set_field(header->user_agent, value);
    } else if (is_name(name, "Cache-Control")) {
        add_to_list_field(header->cache_control, value);
    } else if (is_name(name, "Expires")) {
        set_field(header->expires, value);
        passthrough = request ? 1 : 0;
    } else if (is_name(name, "If-Modified-Since")) {
        framing.if_modified_since_lines++;
        set_field(header->if_modified_since, value);
    } else if (is_name(name, "Last-Modified")) {
        set_field(header->last_modified, value);
        passthrough = request ? 1 : 0;
    } else if (is_name(name, "Range")) {
        set_field(header->range, value);
    } else if (is_name(name, "Via")) {
        add_to_list_field(header->via, value);
    } else if (is_name(name, "Encapsulated")) {
        set_field(header->encapsulated, value);
    } else if (is_name(name, "X-Forwarded-For")) {
        add_to_list_field(header->x_forwarded_for, value);
    } else if (is_name(name, "Host")) {
        framing.host_lines++;
        set_field(header->host_header, value);
    } else if (is_name(name, "WWW-Authenticate")) {
        set_field(header->www_authenticate, value);
        passthrough = 1;
    } else if (is_name(name, "X-Cache")) {
        bool first = header->x_cache == NULL;
        if (first)
            set_field(header->x_cache, value);
        passthrough = !first || request ? 1 : 0;
    } else if (is_name(name, "TE") || is_name(name, "Trailers") ||
               is_name(name, "Upgrade") || is_name(name, "Keep-Alive")) {
        // Hop-by-hop: listed, never written back.
    } else if (is_name(name, "Connection")) {
        header->keep_alive = connection_option(value, header->keep_alive);
    } else if (is_name(name, "Proxy-Connection")) {
        header->proxy_keep_alive = connection_option(value, header->proxy_keep_alive);
    } else {
        passthrough = 1;
    }
    header->lines.push_back(HTTP_HEADER{passthrough, std::move(name), std::move(value)});
    return 0;
}

// A connection option that names no field to remove: the options
// themselves, and fields whose removal would change how the message is
// framed or where it goes (a peer must never list them; one that does is
// not obeyed, so the two hops cannot read the message differently), and the
// proxy credentials and challenges, which are this hop's by nature and
// which the proxy consumes itself.
bool option_keeps_its_field(std::string_view option)
{
    static const char* const kept[] = {"close", "keep-alive", "Connection", "Proxy-Connection",
                                       "Content-Length", "Transfer-Encoding", "Host",
                                       "Proxy-Authorization", "Proxy-Authenticate"};
    for (const char* name : kept)
        if (same_name(option, name))
            return true;
    return false;
}

// Fields the record holds apart from its lines, by name.
struct field_member_t {
    const char* name;
    char* HEADER::*member;
};

const field_member_t FIELD_MEMBERS[] = {
    {"Content-Type", &HEADER::content_type},     {"Content-Type", &HEADER::mime_type},
    {"Content-Encoding", &HEADER::content_encoding},
    {"Accept-Encoding", &HEADER::accept_encoding}, {"Location", &HEADER::location},
    {"Authorization", &HEADER::authorization},   {"Referer", &HEADER::referer},
    {"User-Agent", &HEADER::user_agent},         {"Cache-Control", &HEADER::cache_control},
    {"Expires", &HEADER::expires},               {"If-Modified-Since", &HEADER::if_modified_since},
    {"Last-Modified", &HEADER::last_modified},   {"Range", &HEADER::range},
    {"Via", &HEADER::via},                       {"Encapsulated", &HEADER::encapsulated},
    {"X-Forwarded-For", &HEADER::x_forwarded_for}, {"WWW-Authenticate", &HEADER::www_authenticate},
    {"X-Cache", &HEADER::x_cache},
};

// An If-Modified-Since of more than one member is ignored by its recipient
// (RFC 9110 13.1.3): the request holds no such condition for this proxy to
// judge, and its lines go on as the client wrote them, for the origin to
// ignore as well.
void repeated_condition_passed_on(HEADER* header)
{
    free(header->if_modified_since);
    header->if_modified_since = NULL;
    for (HTTP_HEADER& line : header->lines)
        if (strcasecmp(line.name.c_str(), "If-Modified-Since") == 0)
            line.passthrough = 1;
}

// Hop-by-hop fields (RFC 9110, 7.6.1): every field a Connection header
// names belongs to this hop only. It is taken out of the message before
// anything acts on it - its value in the record is cleared and its line is
// never written on - so the message the proxy reasons about is the message
// it forwards. The line stays in `lines` (header variables still show it).
void drop_connection_options(HEADER* header)
{
    std::vector<std::string> options;
    for (const HTTP_HEADER& line : header->lines)
        if (strcasecmp(line.name.c_str(), "Connection") == 0)
            each_list_element(line.value, [&](std::string_view option) {
                if (!option_keeps_its_field(option))
                    options.emplace_back(option);
                return true;
            });
    for (const std::string& option : options) {
        for (const field_member_t& field : FIELD_MEMBERS) {
            if (strcasecmp(field.name, option.c_str()) != 0)
                continue;
            free(header->*field.member);
            header->*field.member = NULL;
        }
        header_lines_withhold(header->lines, option.c_str());
    }
}

// The Host header of a request: "host[:port]" by the authority rules.
bool host_header_valid(const char* value)
{
    size_t length = strlen(value);
    if (length == 0)
        return true;
    url_authority_t pieces;
    url_authority_split(value, length, &pieces);
    if (pieces.userinfo != NULL || pieces.host_length == 0 ||
        !url_host_valid(pieces.host, pieces.host_length))
        return false;
    return pieces.port == NULL || pieces.port_length == 0 ||
           url_port_parse(pieces.port, pieces.port_length) != -1;
}

// A response's Content-Type as a browser reads it (http/content_type.h):
// only a value of several lines, or with a comma, can read otherwise than
// as it stands. When no element of it names a type, the last line's value
// stays, as a browser would sniff the body whatever it was.
void read_content_type_as_browsers(HEADER* header, const Framing& framing)
{
    if (header->type != RESPONSE_HTTP || header->content_type == NULL ||
        (framing.content_type_lines < 2 && !framing.content_type_comma))
        return;
    std::string values, read;
    for (const HTTP_HEADER& line : header->lines) {
        if (!is_name(line.name, "Content-Type"))
            continue;
        if (!values.empty())
            values += ", ";
        values += line.value;
    }
    if (!content_type_browser_reading(values, read))
        return;
    set_field(header->content_type, read);
    set_field(header->mime_type, read.data(), std::min(read.size(), read.find(';')));
}

// Settles the framing once every line is read (RFC 9112, 6.1 and 6.3).
int settle_framing(HEADER* header, const Framing& framing)
{
    bool request = is_request(header);
    int bad = request ? 400 : 502;
    if (framing.length_invalid)
        return bad;
    if (framing.coding_seen) {
        // An HTTP/1.0 peer cannot frame a body with chunks.
        if (request && header->version != HTTP_VERSION_11)
            return 400;
        size_t chunked = 0;
        for (const std::string& coding : framing.codings)
            if (coding == "chunked")
                chunked++;
        bool chunked_last = !framing.codings.empty() && framing.codings.back() == "chunked";
        if (!chunked_last || chunked != 1)
            return bad;
        if (framing.codings.size() != 1)
            return request ? 501 : 502;
        header->chunked = 1;
        if (header->flags & HEADER_HAS_LENGTH) {
            // Both framings: chunked wins, the length is never forwarded and
            // the connection is not trusted with another message.
            header->flags &= ~HEADER_HAS_LENGTH;
            header->content_length = 0;
            header->keep_alive = 0;
            header->proxy_keep_alive = 0;
        }
    }
    if (request) {
        if (framing.host_lines > 1)
            return 400;
        // Credentials are one value (RFC 9110, 11.7.2): of two, the proxy
        // could only guess which the client meant.
        if (framing.proxy_authorization_lines > 1)
            return 400;
        if (header->host_header != NULL && !host_header_valid(header->host_header))
            return 400;
    }
    return 0;
}

// The status of a request target, when it is refused.
int parse_target(HEADER* header, const char* target)
{
    const char* authority;
    if (header->type == REQUEST_TRANSPARENT) {
        set_field(header->scheme, "http");
        free(header->path);
        // "OPTIONS *" asks the server of the Host header as a whole, as an
        // absolute URL without path does.
        if (strcmp(target, "*") == 0) {
            header->flags |= HEADER_EMPTY_PATH;
            target = "/";
        }
        header->path = url_path_fix(target);
        header->port = 80;
        return 0;
    }
    if (header->type == REQUEST_CONNECT) {
        set_field(header->scheme, "connect");
        authority = target;
    } else {
        const char* colon = strchr(target, ':');
        if (colon == NULL || colon == target)
            return 400;
        std::string scheme(target, (size_t)(colon - target));
        if (!(isalpha((unsigned char)scheme[0])) ||
            scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                     "0123456789+-.") != std::string::npos)
            return 400;
        // The two characters after the ':' (normally "//") are skipped unread.
        if (colon[1] == '\0' || colon[2] == '\0')
            return 400;
        string_tolower(&scheme[0]);
        set_field(header->scheme, scheme);
        authority = colon + 3;
    }

    size_t authority_length = url_authority_length(authority);
    const char* rest = authority + authority_length;
    if (*rest == '\0' && header->type == REQUEST_PROXY)
        header->flags |= HEADER_EMPTY_PATH;
    free(header->path);
    if (*rest == '/') {
        header->path = url_path_fix(rest);
    } else {
        std::string rooted = "/";
        rooted += rest;
        header->path = url_path_fix(rooted.c_str());
    }

    url_authority_t pieces;
    url_authority_split(authority, authority_length, &pieces);
    if (pieces.userinfo != NULL) {
        const char* separator = (const char*)memchr(pieces.userinfo, ':', pieces.userinfo_length);
        size_t user_length = separator == NULL ? pieces.userinfo_length
                                               : (size_t)(separator - pieces.userinfo);
        std::string user, password;
        if (!authority_decode(pieces.userinfo, user_length, user))
            return 400;
        if (separator != NULL &&
            !authority_decode(separator + 1, pieces.userinfo_length - user_length - 1, password))
            return 400;
        if (user.size() > URL_CREDENTIAL_MAX || password.size() > URL_CREDENTIAL_MAX)
            return 400;
        // A user part without a user name carries nothing to use.
        if (!user.empty()) {
            set_field(header->user, user);
            set_field(header->password, password);
        }
    }

    std::string host;
    if (!authority_decode(pieces.host, pieces.host_length, host) || host.empty() ||
        !url_host_valid(host.data(), host.size()))
        return 400;
    string_tolower(&host[0]);
    set_field(header->host, host);

    if (pieces.port != NULL && pieces.port_length > 0) {
        header->port = url_port_parse(pieces.port, pieces.port_length);
        if (header->port == -1)
            return 400;
    } else {
        header->flags |= HEADER_DEFAULT_PORT;
        header->port = header->type == REQUEST_CONNECT ? 443 : protocol_port(header->scheme);
    }
    header_complete(header);
    return 0;
}

// The version word of a request line: "HTTP/" (any case), a digit, "." and
// a digit (RFC 9112 2.3). Anything else is refused with 400 - the request
// would go on as HTTP/1.1 while its sender meant something else - and a
// major version other than 1 with 505. 1.1 sets HTTP_VERSION_11, every
// other 1.x HTTP_VERSION_10.
int request_version(std::string_view word, int* version)
{
    if (word.size() > HEADER_VERSION_MAX)
        return 400;
    if (word.size() != 8 || strncasecmp(word.data(), "HTTP/", 5) != 0 ||
        !isdigit((unsigned char)word[5]) || word[6] != '.' || !isdigit((unsigned char)word[7]))
        return 400;
    if (word[5] != '1')
        return 505;
    // A later 1.x is read as the highest minor version this proxy speaks
    // (RFC 9112 2.3): HTTP/1.2 is answered as HTTP/1.1, its connection kept.
    *version = word[7] >= '1' ? HTTP_VERSION_11 : HTTP_VERSION_10;
    return 0;
}

// Parses a request; the status of the refusal, or 0.
int parse_request(HEADER* header, const char* text)
{
    if (text == NULL || text[0] == '\0')
        return 400;
    size_t header_size = (size_t)header_length(text, (unsigned)-1);
    if (holds_bare_cr(text, header_size)) {
        putlog(LOG_SECURITY, "request: header holding a bare CR refused");
        return 400;
    }
    // The request line ends at its CR LF (or LF): no other CR is left. Its
    // words, at most one more than a request line holds.
    std::string_view words[4];
    size_t count = request_line_words(text, strcspn(text, "\r\n"), words, 4);
    if (count < 2 || count > 3)
        return 400;
    std::string_view method = words[0];
    if (method.size() > HEADER_METHOD_MAX || !is_token(method))
        return 400;
    if (words[1].size() > HEADER_TARGET_MAX) {
        putlog(LOG_SECURITY, "request: target longer than %d characters refused",
               (int)HEADER_TARGET_MAX);
        return 414;
    }
    std::string target(words[1]);
    int version = HTTP_VERSION_10;
    if (count == 3) {
        int status = request_version(words[2], &version);
        if (status != 0)
            return status;
    }

    // Method names are case-sensitive: "connect" is an unknown method.
    if (method == "CONNECT")
        header->type = REQUEST_CONNECT;
    else if (target[0] == '/' || (target == "*" && method == "OPTIONS"))
        header->type = REQUEST_TRANSPARENT;
    else
        header->type = REQUEST_PROXY;
    header->version = version;
    int status = parse_target(header, target.c_str());
    if (status != 0)
        return status;
    set_field(header->method, method.data(), method.size());
    status = http_header_list_parse(header, text);
    if (status != 0)
        return status;
    set_field(header->raw, text, header_size);
    return 0;
}

void free_strings(HEADER* header)
{
    char** fields[] = {
        &header->raw, &header->url, &header->user, &header->password, &header->method,
        &header->scheme, &header->host, &header->path, &header->referer,
        &header->user_agent, &header->location, &header->content_type,
        &header->content_encoding, &header->accept_encoding, &header->www_authenticate,
        &header->authorization, &header->range, &header->proxy_authenticate,
        &header->proxy_authorization, &header->host_header, &header->mime_type,
        &header->cache_control, &header->expires, &header->if_modified_since,
        &header->last_modified, &header->warning, &header->age, &header->x_cache,
        &header->x_forwarded_for, &header->via, &header->encapsulated,
    };
    for (char** field : fields) {
        free(*field);
        *field = NULL;
    }
}

// The length of the text of the line at `line`, whose LF is at `end`, as
// the parsers read it: up to its CR LF (or LF). A request's line is held
// to the rules under which no other party reads it another way: up to its
// CR LF it holds no control byte (a bare CR among them) and no more than
// HEADER_LINE_MAX characters. Returns 0 or a refusal.
int line_text(const char* line, const char* end, bool request, size_t* length)
{
    size_t whole = (size_t)(end - line);
    if (whole > 0 && line[whole - 1] == '\r')
        whole--;
    if (!request) {
        // Up to its CR LF: a bare CR stays in the line, for a reader of the
        // text to pass by (the parsers refuse a header holding one before
        // they read its lines).
        *length = whole;
        return 0;
    }
    if (holds_forbidden_control(line, whole))
        return 400;
    if (whole > HEADER_LINE_MAX) {
        putlog(LOG_SECURITY, "request: header line longer than %d characters refused",
               (int)HEADER_LINE_MAX);
        return 431;
    }
    *length = whole;
    return 0;
}

// Walks the header lines of `text` (its first line, the start line, is
// skipped) as every reader of them must: a line begins with any byte but a
// blank, NUL or LF and ends at its LF; the lines after it that begin
// with a blank are folded into it, each joined with one blank; the header
// ends at an empty line (CR LF or LF) or at a line without LF. visit(begin, end, text)
// gets each logical line: [begin, end) of `text` with every line end, and
// its text, a view into `text` or, for a folded line, into `folded`. A
// folded line with nothing before it is visited with an empty text. A
// request may not fold a line (400). Returns 0, or the first refusal of
// line_text or of visit; `rest` (when not NULL) receives where the lines
// end.
template <class Visit>
int each_logical_line(const char* text, bool request, std::string& folded, const char** rest,
                      Visit visit)
{
    const char* line = strchr(text, '\n');
    line = line == NULL ? text + strlen(text) : line + 1;
    int status = 0;
    // The empty line is CR LF or LF; a line that begins with a bare CR is
    // a line like any other, for line_text and the parser to judge.
    while (*line != '\0' && *line != '\n' && !(line[0] == '\r' && line[1] == '\n')) {
        const char* end = strchr(line, '\n');
        if (end == NULL)
            break; // an unterminated line ends the header
        size_t length;
        if ((status = line_text(line, end, request, &length)) != 0)
            break;
        if (is_blank(line[0])) {
            if (request) {
                status = 400;
                break;
            }
            if ((status = visit(line, end + 1, std::string_view())) != 0)
                break;
            line = end + 1;
            continue;
        }
        std::string_view logical(line, length);
        bool joined = false;
        const char* next = end + 1;
        while (is_blank(*next)) {
            const char* next_end = strchr(next, '\n');
            if (next_end == NULL)
                break;
            size_t next_length;
            if ((status = line_text(next, next_end, request, &next_length)) != 0)
                break;
            if (request) {
                status = 400;
                break;
            }
            if (!joined)
                folded.assign(line, length);
            joined = true;
            size_t start = 0;
            while (start < next_length && is_blank(next[start]))
                start++;
            folded += ' ';
            folded.append(next + start, next_length - start);
            logical = folded;
            next = next_end + 1;
        }
        if (status != 0 || (status = visit(line, next, logical)) != 0)
            break;
        line = next;
    }
    if (rest != NULL)
        *rest = line;
    return status;
}

// A field name as every reader of a logical line takes it (line_name, and
// a line with nothing after its ':' only for the fields that count when
// empty, as the parser lists it), or an empty view when the line has none
// that is a token.
std::string_view field_name(std::string_view line)
{
    LineName where;
    if (!line_name(line, where, true))
        return std::string_view();
    std::string_view name = line.substr(where.start, where.end - where.start);
    if (where.colon + 1 == line.size() && !counts_when_empty(name))
        return std::string_view();
    return is_token(name) ? name : std::string_view();
}

} // namespace

// Some readers end a line at a bare CR and others do not, so a header
// holding one anywhere - its start line, a field's name or value, a folded
// or a skipped line - is refused whole, never cut at the CR (which would
// read what follows it as a line of its own) nor passed on.
const char* first_bare_cr(const char* text, size_t length)
{
    const char* end = text + length;
    for (const char* cr = (const char*)memchr(text, '\r', length); cr != NULL;
         cr = (const char*)memchr(cr + 1, '\r', (size_t)(end - cr - 1)))
        if (cr + 1 == end || cr[1] != '\n')
            return cr;
    return NULL;
}

bool holds_bare_cr(const char* text, size_t length)
{
    return first_bare_cr(text, length) != NULL;
}

size_t request_line_words(const char* line, size_t length, std::string_view* words, size_t most)
{
    size_t count = 0, i = 0;
    while (i < length && count < most) {
        while (i < length && is_blank(line[i]))
            i++;
        if (i == length)
            break;
        size_t start = i;
        while (i < length && !is_blank(line[i]))
            i++;
        words[count++] = std::string_view(line + start, i - start);
    }
    return count;
}

HEADER* header_new()
{
    return new HEADER();
}

void http_header_free(HEADER* header)
{
    if (header == NULL)
        return;
    free_strings(header);
    delete header;
}

HEADER* http_header_dup(const HEADER* header)
{
    HEADER* copy = new HEADER(*header);
    // The copy shares every string so far; give it its own.
    char** fields[] = {
        &copy->raw, &copy->url, &copy->user, &copy->password, &copy->method,
        &copy->scheme, &copy->host, &copy->path, &copy->referer, &copy->user_agent,
        &copy->location, &copy->content_type, &copy->content_encoding,
        &copy->accept_encoding, &copy->www_authenticate, &copy->authorization,
        &copy->range, &copy->proxy_authenticate, &copy->proxy_authorization,
        &copy->host_header, &copy->mime_type, &copy->cache_control, &copy->expires,
        &copy->if_modified_since, &copy->last_modified, &copy->warning, &copy->age,
        &copy->x_cache, &copy->x_forwarded_for, &copy->via, &copy->encapsulated,
    };
    for (char** field : fields)
        *field = copy_or_null(*field);
    return copy;
}

int header_length(const char* text, unsigned max)
{
    // Line by line with memchr: the header ends after the first line
    // holding nothing but CRs that follows another line.
    const char* end = text + strnlen(text, max);
    const char* line_start = NULL; // just past the last LF, once one came
    for (const char* p = text; p < end;) {
        const char* lf = (const char*)memchr(p, '\n', (size_t)(end - p));
        if (lf == NULL)
            break;
        if (line_start != NULL) {
            const char* q = line_start;
            while (q < lf && *q == '\r')
                q++;
            if (q == lf)
                return (int)(lf - text + 1);
        }
        line_start = lf + 1;
        p = lf + 1;
    }
    return (int)(end - text);
}

int header_type(const char* text, unsigned len)
{
    unsigned n = len < 5 ? len : 5;
    return strncasecmp(text, "HTTP/", n) == 0 ? RESPONSE_HTTP : REQUEST_TRANSPARENT;
}

void header_complete(HEADER* header)
{
    std::string url = header->scheme != NULL ? header->scheme : "";
    url += "://";
    url += header->host != NULL ? header->host : "";
    url += ':';
    url += std::to_string(header->port);
    url += header->path != NULL ? header->path : "";
    set_field(header->url, url);
}

int http_header_list_parse(HEADER* header, const char* text)
{
    if (text == NULL || text[0] == '\0')
        return 0;
    bool request = is_request(header);
    Framing framing;
    // Room for the lines of most messages in one allocation.
    static_assert(HEADER_LINES_EXPECTED * sizeof(HTTP_HEADER) <= ALLOCATOR_THREAD_CACHE_MAX,
                  "the first block of lines should come from the thread cache");
    header->lines.reserve(header->lines.size() + HEADER_LINES_EXPECTED);
    std::string folded;
    int status = each_logical_line(text, request, folded, NULL,
                                   [&](const char*, const char*, std::string_view line) {
                                       return line.empty() ? 0 : parse_line(header, line, framing);
                                   });
    if (status != 0)
        return status;
    if (request && framing.if_modified_since_lines > 1)
        repeated_condition_passed_on(header);
    if (header->type != REQUEST_ICAP)
        drop_connection_options(header);
    read_content_type_as_browsers(header, framing);
    return settle_framing(header, framing);
}

HEADER* http_header_parse_request(const char* text)
{
    return http_header_parse_request(text, NULL);
}

HEADER* http_header_parse_request(const char* text, int* refusal)
{
    HEADER* header = header_new();
    int status = parse_request(header, text);
    if (refusal != NULL)
        *refusal = status;
    if (status == 0)
        return header;
    putlog(LOG_ERROR, "security: malformatted request header");
    http_header_free(header);
    return NULL;
}

// The status line almost every server sends, "HTTP/1.x NNN" followed by a
// blank or the line's end, read without sscanf; sets the version and the
// status. Any other line is left to general_status_line, which gives these
// lines the same result.
static bool plain_status_line(const char* text, const char* line_end, HEADER* header)
{
    if (line_end - text < 12 || memcmp(text, "HTTP/1.", 7) != 0 ||
        (text[7] != '0' && text[7] != '1') || text[8] != ' ')
        return false;
    const char* code = text + 9;
    for (int i = 0; i < 3; i++)
        if (code[i] < '0' || code[i] > '9')
            return false;
    if (code[3] != ' ' && code[3] != '\r' && code + 3 != line_end)
        return false;
    int status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    if (status < 100)
        return false;
    header->version = text[7] == '1' ? HTTP_VERSION_11 : HTTP_VERSION_10;
    header->status = status;
    return true;
}

// Any other status line, read the general way: 1 with the version and the
// status set (the status unchecked), 0 when the text has no status line, -1
// for one that cannot be read.
static int general_status_line(const char* text, const char* line_end, HEADER* header)
{
    std::string first(text, (size_t)(line_end - text));
    char protocol_name[11], major, minor;
    int status;
    if (sscanf(first.c_str(), "%10[^/]/%c.%c %d", protocol_name, &major, &minor, &status) != 4)
        return 0;
    char protocol[11], status_word[11];
    if (sscanf(first.c_str(), "%10s %10s", protocol, status_word) != 2)
        return -1;
    // A status code is three digits (RFC 9112 4): "200x" or "0200" is none.
    if (strlen(status_word) != 3 || !isdigit((unsigned char)status_word[0]) ||
        !isdigit((unsigned char)status_word[1]) || !isdigit((unsigned char)status_word[2]))
        return -1;
    // A later 1.x is read as 1.1, the highest minor version spoken here
    // (RFC 9112 2.3), as a request's is: its connection may persist.
    bool http_11_or_later = strncasecmp(protocol, "HTTP/1.", 7) == 0 && protocol[7] >= '1' &&
                            protocol[7] <= '9' && protocol[8] == '\0';
    header->version = http_11_or_later ? HTTP_VERSION_11 : HTTP_VERSION_10;
    header->status = atoi(status_word);
    return 1;
}

HEADER* http_header_parse_response(const char* text)
{
    if (text == NULL || text[0] == '\0')
        return NULL;
    const char* first_end = strchr(text, '\n');
    if (first_end == NULL || first_end - text + 1 > HEADER_STATUS_LINE_MAX)
        return NULL;
    HEADER* header = header_new();
    header->type = RESPONSE_HTTP;
    int read = plain_status_line(text, first_end, header)
                   ? 1
                   : general_status_line(text, first_end, header);
    if (read == 0) {
        // A reply without status line: the whole text is body.
        header->version = HTTP_VERSION_09;
        header->status = 200;
        set_field(header->raw, "HTTP/1.1 200 OK\r\n\r\n");
        putlog(LOG_DEBUG, "HTTP/0.9 header");
        return header;
    }
    // A status outside 100-599 is none (RFC 9110 15); a bare CR anywhere
    // in the header (the status line included) makes it no header at all.
    size_t header_size = (size_t)header_length(text, (unsigned)-1);
    if (read < 0 || header->status < 100 || header->status > 599 ||
        holds_bare_cr(text, header_size) || http_header_list_parse(header, text) != 0) {
        http_header_free(header);
        return NULL;
    }
    set_field(header->raw, text, header_size);
    return header;
}

void header_text_lines(const char* text, header_line_visit_t visit, void* argument)
{
    if (text == NULL)
        return;
    std::string folded;
    const char* rest = text;
    const char* first_end = strchr(text, '\n');
    const char* lines = first_end == NULL ? text + strlen(text) : first_end + 1;
    // A start line has no name; text that begins with a line that has one
    // is named as that line would be.
    if (lines > text)
        visit(text, lines, field_name(std::string_view(text, strcspn(text, "\r\n"))), argument);
    each_logical_line(text, false, folded, &rest,
                      [&](const char* begin, const char* end, std::string_view line) {
                          visit(begin, end, field_name(line), argument);
                          return 0;
                      });
    if (*rest != '\0')
        visit(rest, rest + strlen(rest), std::string_view(), argument);
}

bool header_asks_whole_server(const HEADER* request)
{
    return (request->flags & HEADER_EMPTY_PATH) && request->method != NULL &&
           strcmp(request->method, "OPTIONS") == 0 && request->path != NULL &&
           strcmp(request->path, "/") == 0;
}

HeaderLines& header_written_lines(HEADER* header)
{
    return (header->flags & HEADER_FILTERED) ? header->filtered_lines : header->lines;
}

const HeaderLines& header_written_lines(const HEADER* header)
{
    return (header->flags & HEADER_FILTERED) ? header->filtered_lines : header->lines;
}

void header_lines_withhold(HeaderLines& lines, const char* name)
{
    for (HTTP_HEADER& line : lines)
        if (strcasecmp(line.name.c_str(), name) == 0)
            line.passthrough = 0;
}

void header_set_if_modified_since(HEADER* request, time_t stored_time)
{
    char date[HTTP_DATE_SIZE];
    http_date_format(stored_time, date);
    set_field(request->if_modified_since, date);
}

void conditional_header(HEADER* request, CACHEMAP* object)
{
    time_t stored = cache_section == NULL ? 0 : cache_section->get_mtime(object);
    header_set_if_modified_since(request, stored);
}
