// The host and port rules see for a request; see request_host.h.
#include "http/request_host.h"

#include <string.h>

#include "http/header.h"
#include "http/url.h"
#include "http/url_canonical.h"

// Splits the value as a URL authority and refuses a user part, an empty or invalid host, or a
// written port that url_port_parse rejects; for example, "example.com:8080" gives host
// "example.com" and port 8080.
bool host_header_authority(const char* value, std::string* host, int* port) {
    if (value == nullptr)
        return false;
    url_authority_t pieces;
    url_authority_split(value, strlen(value), &pieces);
    if (pieces.userinfo != nullptr || pieces.host_length == 0 ||
        !url_host_valid(pieces.host, pieces.host_length))
        return false;
    // Stays -1 when no port, or an empty one, is written: "example.com:" gives -1.
    int written = -1;
    if (pieces.port != nullptr && pieces.port_length > 0) {
        written = url_port_parse(pieces.port, pieces.port_length);
        if (written == -1)
            return false;
    }
    // The outputs are written only after every check passes, so a refused value leaves *host and
    // *port as they were.
    if (host != nullptr)
        host->assign(pieces.host, pieces.host_length);
    if (port != nullptr)
        *port = written;
    return true;
}

bool request_host_pending(const HEADER* request) {
    return request != nullptr && request->type == REQUEST_TRANSPARENT && request->host == nullptr;
}

const char* request_rule_host(const HEADER* request, std::string& scratch) {
    if (request == nullptr)
        return nullptr;
    // A host the request already holds wins over its Host header.
    if (request->host != nullptr)
        return url_host_canonical(request->host, scratch);
    std::string written;
    if (!request_host_pending(request) ||
        !host_header_authority(request->host_header, &written, nullptr))
        return nullptr;
    std::string canonical;
    // Copying into scratch keeps the returned text alive after `canonical`, which the result may
    // point into, goes out of scope.
    scratch = url_host_canonical(written.c_str(), canonical);
    return scratch.c_str();
}

int request_rule_port(const HEADER* request) {
    if (request == nullptr)
        return 0;
    int written = -1;
    // The Host header's port counts only when one is written; otherwise, or for a refused value,
    // the request's own port is used.
    if (request_host_pending(request) &&
        host_header_authority(request->host_header, nullptr, &written) && written != -1)
        return written;
    return request->port;
}
