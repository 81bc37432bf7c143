// The canonical host and path; see url_canonical.h.
#include "http/url_canonical.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <strings.h>

#include <string_view>
#include <vector>

#include "core/misc.h"

namespace {

bool unreserved(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

// The unreserved character that '%', high, low encode, else -1.
int unreserved_escape(char high, char low) {
    int h = hex_digit_value(static_cast<unsigned char>(high));
    int l = hex_digit_value(static_cast<unsigned char>(low));
    if (h < 0 || l < 0)
        return -1;
    int c = h * 16 + l;
    return unreserved(c) ? c : -1;
}

bool dot_segment(std::string_view segment) {
    return segment == "." || segment == "..";
}

// Whether the path is in the form already: the test the common path takes,
// which reads the text once and copies nothing.
bool canonical_already(const char* path) {
    bool in_query = false;
    const char* segment = path; // start of the current segment (after its '/')
    for (const char* p = path;; p++) {
        char c = *p;
        if (c == '%' && p[1] != '\0' && unreserved_escape(p[1], p[2]) >= 0)
            return false;
        if (in_query) {
            if (c == '\0')
                return true;
            continue;
        }
        if (c == '/' || c == '?' || c == '\0') {
            std::string_view name(segment, static_cast<size_t>(p - segment));
            if (dot_segment(name))
                return false;
            // An empty segment is a run of '/' (or the one that a leading '/'
            // or a trailing '/' leaves, which the form keeps).
            if (name.empty() && c == '/' && p != path)
                return false;
            if (c == '\0')
                return true;
            in_query = c == '?';
            segment = p + 1;
        } else if (c == ';') {
            return false;
        }
    }
}

// Decodes the unreserved escapes of text into out, again wherever a decoded
// character completes a new escape, so that none is left.
void decode_unreserved(const char* text, std::string& out) {
    out.clear();
    for (const char* p = text; *p != '\0'; p++) {
        out += *p;
        while (out.size() >= 3 && out[out.size() - 3] == '%') {
            int c = unreserved_escape(out[out.size() - 2], out[out.size() - 1]);
            if (c < 0)
                break;
            out.resize(out.size() - 3);
            out += static_cast<char>(c);
        }
    }
}

// Appends the path part (before any '?') in the form: parameters dropped,
// runs of '/' collapsed, dot segments removed.
void append_path_part(std::string_view path, std::string& out) {
    bool absolute = !path.empty() && path.front() == '/';
    // Kept segments, as pieces of `path`. One per worker, so that a path
    // that needs this work allocates nothing once it has grown.
    thread_local std::vector<std::string_view> kept;
    kept.clear();
    bool trailing_slash = false;
    size_t start = absolute ? 1 : 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view segment = path.substr(start, end - start);
        size_t parameters = segment.find(';');
        if (parameters != std::string_view::npos)
            segment = segment.substr(0, parameters);
        // A segment that leaves nothing (empty, ".", "..") still stands for
        // a directory: the path then ends with '/'.
        trailing_slash = segment.empty() || dot_segment(segment);
        if (segment == "..") {
            if (!kept.empty())
                kept.pop_back();
        } else if (!trailing_slash) {
            kept.push_back(segment);
        }
        start = end + 1;
    }
    if (absolute)
        out += '/';
    for (size_t i = 0; i < kept.size(); i++) {
        if (i > 0)
            out += '/';
        out.append(kept[i]);
    }
    if (trailing_slash && !kept.empty())
        out += '/';
}

// The dotted quad of a name made of digits and dots that inet_aton reads as
// an IPv4 address, as the resolver does before it asks any name server (so
// "127.1" and "2130706433" connect to 127.0.0.1); false for any other name.
bool numeric_address(const char* name, size_t length, std::string& quad) {
    if (length == 0)
        return false;
    for (size_t i = 0; i < length; i++)
        if (!(name[i] >= '0' && name[i] <= '9') && name[i] != '.')
            return false;
    // Zeros in front of a part change nothing, so the text is not bounded.
    std::string text(name, length);
    struct in_addr address;
    char printed[INET_ADDRSTRLEN];
    if (inet_aton(text.c_str(), &address) == 0 ||
        inet_ntop(AF_INET, &address, printed, sizeof printed) == nullptr)
        return false;
    quad = printed;
    return true;
}

// Whether the three characters at p are "%2F" or "%5C", in either case.
bool escaped_separator(const char* p) {
    if (p[0] != '%' || p[1] == '\0')
        return false;
    char low = static_cast<char>(p[2] | 0x20);
    return (p[1] == '2' && low == 'f') || (p[1] == '5' && low == 'c');
}

// The reading of an origin that takes "%2F", "%5C" and '\' for '/': the
// escapes the form decodes are decoded first (so "%2%66" is "%2f" here as
// there), the separators become '/' before the first '?', and the result is
// put in the form.
void slash_reading(const char* path, std::string& out) {
    thread_local std::string decoded, separated;
    decode_unreserved(path, decoded);
    separated.clear();
    size_t query = decoded.find('?');
    if (query == std::string::npos)
        query = decoded.size();
    const char* text = decoded.c_str();
    for (size_t i = 0; i < query; i++) {
        if (text[i] == '\\') {
            separated += '/';
        } else if (i + 2 < query && escaped_separator(text + i)) {
            separated += '/';
            i += 2;
        } else {
            separated += text[i];
        }
    }
    out.clear();
    append_path_part(separated, out);
    out.append(decoded, query, std::string::npos);
}

// The path an FTP client sends for the URL path (before '?', every "%XX"
// decoded), '\' read as '/', then resolved as a server resolves it.
void ftp_reading(const char* path, std::string& out) {
    thread_local std::string sent;
    sent.clear();
    for (const char* p = path; *p != '\0' && *p != '?'; p++) {
        int high = p[0] == '%' ? hex_digit_value(static_cast<unsigned char>(p[1])) : -1;
        int low = high >= 0 ? hex_digit_value(static_cast<unsigned char>(p[2])) : -1;
        char c = *p;
        if (low >= 0) {
            c = static_cast<char>(high * 16 + low);
            p += 2;
        }
        sent += c == '\\' ? '/' : c;
    }
    out.clear();
    append_path_part(sent, out);
}

} // namespace

const char* url_host_canonical(const char* host, std::string& scratch) {
    if (host == nullptr)
        return "";
    size_t length = strlen(host);
    size_t kept = length;
    while (kept > 0 && host[kept - 1] == '.')
        kept--;
    std::string quad;
    if (numeric_address(host, kept, quad)) {
        if (kept == length && quad == host)
            return host;
        scratch = quad;
        return scratch.c_str();
    }
    bool lower = true;
    for (size_t i = 0; i < kept && lower; i++)
        lower = !(host[i] >= 'A' && host[i] <= 'Z');
    if (kept == length && lower)
        return host;
    scratch.assign(host, kept);
    for (char& c : scratch)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return scratch.c_str();
}

const char* url_path_canonical(const char* path, std::string& scratch) {
    if (path == nullptr)
        return "";
    if (canonical_already(path))
        return path;
    // Decoding makes neither '?' nor '/' nor ';', so the parts it leaves are
    // the parts of the text as received.
    thread_local std::string decoded;
    decode_unreserved(path, decoded);
    std::string_view text = decoded;
    size_t query = text.find('?');
    scratch.clear();
    append_path_part(text.substr(0, query), scratch);
    if (query != std::string_view::npos)
        scratch.append(text.substr(query));
    return scratch.c_str();
}

PathReadings::PathReadings(const char* scheme, const char* path) {
    if (path == nullptr)
        path = "";
    forms_[0] = url_path_canonical(path, canonical_scratch_);
    forms_[1] = nullptr;
    bool ftp = scheme != nullptr && strcasecmp(scheme, "ftp") == 0;
    // Without an escape or '\' before the query (nor a query, over FTP),
    // both readings are the form itself.
    char first = path[strcspn(path, "%\\?")];
    if (first == '\0' || (first == '?' && !ftp))
        return;
    if (ftp)
        ftp_reading(path, other_);
    else
        slash_reading(path, other_);
    if (other_ == forms_[0])
        return;
    forms_[1] = other_.c_str();
    count_ = 2;
}
