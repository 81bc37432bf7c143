// A URL reference read against the URL it was found at; see url_reference.h.
#include "cache/url_reference.h"

#include <ctype.h>
#include <stdlib.h>

#include <vector>

#include "http/url.h"

namespace {

// True when the text begins with a scheme and its ':' (before any '/', '?'
// or '#'): an absolute URL, whatever comes after.
bool has_scheme(const std::string& text) {
    if (text.empty() || !isalpha(static_cast<unsigned char>(text[0])))
        return false;
    for (char c : text) {
        if (c == ':')
            return true;
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return false;
}

// The path (from its leading '/', without query) with "." and ".."
// segments resolved, as a browser asks for it.
std::string without_dot_segments(const std::string& path) {
    std::vector<std::string> kept;
    size_t at = 1;
    for (;;) {
        size_t slash = path.find('/', at);
        bool last = slash == std::string::npos;
        std::string segment = path.substr(at, last ? std::string::npos : slash - at);
        if (segment == "." || segment == "..") {
            if (segment == ".." && !kept.empty())
                kept.pop_back();
            if (last)
                kept.emplace_back();
        } else {
            kept.push_back(segment);
        }
        if (last)
            break;
        at = slash + 1;
    }
    std::string result;
    for (const std::string& segment : kept)
        result += "/" + segment;
    return result.empty() ? "/" : result;
}

// The path with its dot segments resolved, the query kept as it is.
std::string normal_path(const std::string& path) {
    size_t query = path.find('?');
    std::string plain = path.substr(0, query);
    if (plain.empty() || plain[0] != '/')
        plain.insert(0, "/");
    return without_dot_segments(plain) + (query == std::string::npos ? "" : path.substr(query));
}

// Replaces the URL's path by its normal form.
void url_path_normalise(URL* url) {
    std::string normal = normal_path(url->path != nullptr ? url->path : "/");
    char* fixed = url_path_fix(normal.c_str());
    free(url->path);
    url->path = fixed;
}

} // namespace

URL* url_reference_resolve(const char* scheme, const char* host, int port, const char* path,
                           const std::string& reference) {
    // Nothing, or a place in the base itself: no other URL.
    if (reference.empty() || reference[0] == '#')
        return nullptr;
    URL* url = nullptr;
    if (has_scheme(reference)) {
        url = url_parse(reference.c_str());
    } else if (scheme == nullptr || host == nullptr) {
        return nullptr;
    } else if (reference.compare(0, 2, "//") == 0) {
        url = url_parse((std::string(scheme) + ":" + reference).c_str());
    } else {
        std::string base = path != nullptr ? path : "/";
        base = base.substr(0, base.find('?'));
        std::string resolved;
        if (reference[0] == '/')
            resolved = reference;
        else if (reference[0] == '?')
            resolved = base + reference;
        else
            resolved = base.substr(0, base.rfind('/') + 1) + reference;
        url = url_parse(
            (std::string(scheme) + "://" + host + ":" + std::to_string(port) + resolved).c_str());
    }
    if (url != nullptr)
        url_path_normalise(url);
    return url;
}
