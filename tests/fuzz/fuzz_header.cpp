// Fuzz target of the HEADER parsers: requests and responses are parsed,
// checked against the record's invariants, written back in every send mode
// and parsed again; the host and port rules see for a request are checked
// too, and so are the names a reader of the received text finds.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/filebuf.h"
#include "fuzz_check.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/request_host.h"
#include "http/url.h"
#include "http/url_canonical.h"

namespace {

bool is_token(const std::string& text)
{
    if (text.empty())
        return false;
    for (unsigned char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              strchr("!#$%&'*+-.^_`|~", c) != NULL) || c == 0)
            return false;
    return true;
}

// A list-valued field holds the elements of every line of its name, in
// order (when a Connection header has not taken it out).
void check_list_field(const HEADER* header, const char* name, const char* field)
{
    if (field == NULL)
        return;
    std::string joined;
    for (const HTTP_HEADER& line : header->lines) {
        if (strcasecmp(line.name.c_str(), name) != 0 || line.value.empty())
            continue;
        if (!joined.empty())
            joined += ", ";
        joined += line.value;
    }
    FUZZ_CHECK(joined == field);
}

void check_lines(const HEADER* header)
{
    for (const HTTP_HEADER& line : header->lines) {
        FUZZ_CHECK(is_token(line.name));
        FUZZ_CHECK(line.value.find_first_of("\r\n") == std::string::npos);
    }
    FUZZ_CHECK(!(header->chunked && (header->flags & HEADER_HAS_LENGTH)));
    check_list_field(header, "Content-Encoding", header->content_encoding);
    check_list_field(header, "Accept-Encoding", header->accept_encoding);
    check_list_field(header, "Cache-Control", header->cache_control);
    check_list_field(header, "Via", header->via);
    check_list_field(header, "X-Forwarded-For", header->x_forwarded_for);
}

void collect_name(const char* begin, const char* end, std::string_view name, void* argument)
{
    FUZZ_CHECK(begin < end);
    auto* names = static_cast<std::vector<std::string>*>(argument);
    names->push_back(std::string(name));
}

// The names a reader of the received text finds (header_text_lines) are
// the names of the parsed lines, in order: a stored copy or a log decides
// about the line every other reader sees.
void check_text_names(const HEADER* response, const char* text)
{
    std::vector<std::string> visited;
    header_text_lines(text, collect_name, &visited);
    std::vector<std::string> named, parsed;
    for (size_t i = 1; i < visited.size(); i++)
        if (!visited[i].empty())
            named.push_back(visited[i]);
    for (const HTTP_HEADER& line : response->lines)
        parsed.push_back(line.name);
    FUZZ_CHECK(named == parsed);
}

// The length of the second word of the first line (the request target as
// the parser splits it: at runs of blanks and tabs), 0 when there is none.
size_t request_line_target_length(const char* text)
{
    size_t line = strcspn(text, "\r\n");
    size_t at = strspn(text, " \t");
    at += strcspn(text + at, " \t");
    if (at >= line)
        return 0;
    at += strspn(text + at, " \t");
    if (at >= line)
        return 0;
    size_t length = strcspn(text + at, " \t");
    return at + length > line ? line - at : length;
}

// No CR but that of a line's CR LF: a header holding a bare CR is refused
// whole, never read with a line cut at it.
bool holds_bare_cr(const char* text)
{
    for (const char* cr = strchr(text, '\r'); cr != NULL; cr = strchr(cr + 1, '\r'))
        if (cr[1] != '\n')
            return true;
    return false;
}

void check_request(const HEADER* header)
{
    FUZZ_CHECK(header->method != NULL && header->scheme != NULL && header->path != NULL);
    FUZZ_CHECK(header->path[0] == '/');
    FUZZ_CHECK(header->raw != NULL);
    FUZZ_CHECK(!holds_bare_cr(header->raw));
    if (header->type == REQUEST_PROXY || header->type == REQUEST_CONNECT) {
        FUZZ_CHECK(header->host != NULL && header->host[0] != '\0');
        FUZZ_CHECK(url_host_valid(header->host, strlen(header->host)));
        FUZZ_CHECK((header->port >= 1 && header->port <= 65535) ||
                   (header->port == 0 && (header->flags & HEADER_DEFAULT_PORT)));
        FUZZ_CHECK(header->url != NULL);
    }
    FUZZ_CHECK((header->user == NULL) == (header->password == NULL));
    check_lines(header);
}

// The written text: one header whose only empty line is its end, CRLF line
// ends only, and never two framings.
std::string written(const HEADER* header, const HEADER* request, int mode)
{
    header_send_context_t context;
    context.request = request;
    context.client_keepalive = 1;
    Filebuf out;
    header_serialise(&out, header, context, mode);
    std::string text(out.data, out.size);
    FUZZ_CHECK(text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0);
    FUZZ_CHECK(text.find("\r\n\r\n") == text.size() - 4);
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n')
            FUZZ_CHECK(i > 0 && text[i - 1] == '\r');
        if (text[i] == '\r')
            FUZZ_CHECK(i + 1 < text.size() && text[i + 1] == '\n');
    }
    bool length = text.find("\r\nContent-Length:") != std::string::npos;
    bool chunked = text.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos;
    FUZZ_CHECK(!(length && chunked));
    return text;
}

void same_framing(const HEADER* a, const HEADER* b)
{
    FUZZ_CHECK(a->chunked == b->chunked);
    FUZZ_CHECK((a->flags & HEADER_HAS_LENGTH) == (b->flags & HEADER_HAS_LENGTH));
    FUZZ_CHECK(a->content_length == b->content_length);
}

// Rules see a valid host in its own canonical form, for origin form the
// one the Host header names, and the request is left as it came.
void check_rule_host(const HEADER* request)
{
    std::string scratch, again;
    bool had_host = request->host != NULL;
    const char* host = request_rule_host(request, scratch);
    FUZZ_CHECK((request->host != NULL) == had_host);
    if (host == NULL) {
        FUZZ_CHECK(request->host == NULL);
    } else {
        std::string form = host;
        FUZZ_CHECK(form == url_host_canonical(form.c_str(), again));
        // Empty only for a host of dots alone, as in a request line.
        FUZZ_CHECK(url_host_valid(form.c_str(), form.size()));
    }
    int port = request_rule_port(request);
    FUZZ_CHECK(port == request->port || (port >= 1 && port <= 65535));
}

void request_round_trip(const HEADER* request)
{
    for (int mode : {HEADER_SEND_ORIGIN, HEADER_SEND_PARENT, HEADER_SEND_RESPONSE})
        written(request, request, mode);
    // A request whose host is only in its Host header goes as written.
    if (request_host_pending(request)) {
        std::string line = std::string(request->method) + " " + request->path + " HTTP/1.1\r\n";
        FUZZ_CHECK(written(request, request, HEADER_SEND_PARENT).compare(0, line.size(), line) ==
                   0);
    }
    // What goes to a parent is read there as the same request.
    if (request->type != REQUEST_PROXY || request->port == 0)
        return;
    std::string text = written(request, request, HEADER_SEND_PARENT);
    int refusal = 0;
    HEADER* again = http_header_parse_request(text.c_str(), &refusal);
    // Encoding what cannot be sent as it is may take a target past the
    // length a parent reads, and the blank written after each ':' a line;
    // nothing else may keep it from reading the request.
    if (again == NULL) {
        FUZZ_CHECK(refusal == 414 || refusal == 431);
        return;
    }
    FUZZ_CHECK(strcmp(again->method, request->method) == 0);
    FUZZ_CHECK(strcmp(again->host, request->host) == 0);
    FUZZ_CHECK(strcmp(again->path, request->path) == 0);
    FUZZ_CHECK(again->port == request->port);
    FUZZ_CHECK((again->user == NULL) == (request->user == NULL));
    FUZZ_CHECK(request->user == NULL || (strcmp(again->user, request->user) == 0 &&
                                         strcmp(again->password, request->password) == 0));
    same_framing(again, request);
    http_header_free(again);
}

void response_round_trip(const HEADER* response)
{
    FUZZ_CHECK(response->raw != NULL);
    check_lines(response);
    if (response->version == HTTP_VERSION_09) {
        FUZZ_CHECK(response->status == 200 && response->lines.empty());
        return;
    }
    FUZZ_CHECK(response->status >= 100 && response->status <= 999);
    FUZZ_CHECK(!holds_bare_cr(response->raw));
    std::string text = written(response, NULL, HEADER_SEND_RESPONSE);
    HEADER* again = http_header_parse_response(text.c_str());
    FUZZ_CHECK(again != NULL);
    FUZZ_CHECK(again->status == response->status);
    same_framing(again, response);
    // A list-valued field goes on whole: the next party reads every element.
    FUZZ_CHECK((again->content_encoding == NULL) == (response->content_encoding == NULL));
    FUZZ_CHECK(response->content_encoding == NULL ||
               strcmp(again->content_encoding, response->content_encoding) == 0 ||
               response->content_encoding[0] == '\0');
    FUZZ_CHECK((again->cache_control == NULL) == (response->cache_control == NULL));
    FUZZ_CHECK(response->cache_control == NULL ||
               strcmp(again->cache_control, response->cache_control) == 0 ||
               response->cache_control[0] == '\0');
    HEADER* copy = http_header_dup(again);
    http_header_free(again);
    http_header_free(copy);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size);
    const char* c_text = text.c_str();

    int refusal = -1;
    HEADER* request = http_header_parse_request(c_text, &refusal);
    // A target is taken up to the limit and refused (414) only beyond it.
    size_t target = request_line_target_length(c_text);
    FUZZ_CHECK(refusal != 414 || target > HEADER_TARGET_MAX);
    if (request == NULL) {
        FUZZ_CHECK(refusal == 400 || refusal == 414 || refusal == 431 || refusal == 501 ||
                   refusal == 505);
    } else {
        FUZZ_CHECK(target <= HEADER_TARGET_MAX);
        FUZZ_CHECK(refusal == 0);
        check_request(request);
        check_rule_host(request);
        request_round_trip(request);
        http_header_free(request);
    }

    HEADER* response = http_header_parse_response(c_text);
    if (response != NULL) {
        if (response->version != HTTP_VERSION_09)
            check_text_names(response, c_text);
        response_round_trip(response);
        http_header_free(response);
    }

    unsigned limit = size > 0 ? data[0] : 0;
    int length = header_length(c_text, limit);
    FUZZ_CHECK(length >= 0 && (size_t)length <= strlen(c_text) && (unsigned)length <= limit);
    return 0;
}
