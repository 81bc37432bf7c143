// Fuzz target of the URL record: parsing, printing and re-parsing, the
// path normaliser, form coding, the path-as-links renderer, the form in
// which rules see hosts and paths, and the other reading of a path.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_check.h"
#include "http/url.h"
#include "http/url_canonical.h"

namespace {

bool sendable(const char* text)
{
    for (const unsigned char* p = (const unsigned char*)text; *p != 0; p++)
        if (*p <= 0x20 || *p >= 0x7F)
            return false;
    return true;
}

void check_record(const URL* url)
{
    FUZZ_CHECK(url->scheme != NULL && url->host != NULL && url->path != NULL);
    FUZZ_CHECK((url->user == NULL) == (url->password == NULL));
    FUZZ_CHECK(url->user == NULL || (url->user[0] != '\0' &&
                                     strlen(url->user) <= URL_CREDENTIAL_MAX &&
                                     strlen(url->password) <= URL_CREDENTIAL_MAX));
    FUZZ_CHECK(url_host_valid(url->host, strlen(url->host)));
    FUZZ_CHECK(url->path[0] == '/' && strchr(url->path, '#') == NULL && sendable(url->path));
    FUZZ_CHECK((url->port >= 1 && url->port <= 65535) || url->port == protocol_port(url->scheme));
}

// Printed and parsed again, a URL names the same resource.
void check_round_trip(const URL* url)
{
    if (url->port == 0)
        return; // a scheme without default port prints ":0", which is no port
    char* text = url_create(url);
    URL* again = url_parse(text);
    FUZZ_CHECK(again != NULL);
    FUZZ_CHECK(urlcmp(url, again) == 1);
    FUZZ_CHECK(strcmp(url->host, again->host) == 0 && strcmp(url->path, again->path) == 0);
    url_free(again);
    free(text);
}

// Escaped HTML leaves only the renderer's own markup.
void check_links(const char* text)
{
    char* html = path_to_url(text);
    std::string rest = html;
    for (const char* markup : {"<a href=\"", "\">", "</a>"}) {
        size_t at;
        while ((at = rest.find(markup)) != std::string::npos)
            rest.erase(at, strlen(markup));
    }
    FUZZ_CHECK(rest.find_first_of("<>\"") == std::string::npos);
    free(html);
}

// The form rules match is its own form and never longer than the text (a
// host's, than the text or a dotted quad).
void check_canonical(const char* text)
{
    std::string scratch, again;
    std::string path = url_path_canonical(text, scratch);
    FUZZ_CHECK(path.size() <= strlen(text));
    FUZZ_CHECK(path == url_path_canonical(path.c_str(), again));
    std::string host = url_host_canonical(text, scratch);
    FUZZ_CHECK(host.size() <= strlen(text) || host.size() <= strlen("255.255.255.255"));
    FUZZ_CHECK(host == url_host_canonical(host.c_str(), again));
}

// The readings rules judge a path by: the form first, at most one other,
// which differs from it; an origin's reading over HTTP holds no separator
// left to read and is a reading of itself alone.
void check_readings(const char* text)
{
    for (const char* scheme : {"http", "ftp"}) {
        PathReadings readings(scheme, text);
        std::string scratch;
        FUZZ_CHECK(readings.size() == 1 || readings.size() == 2);
        FUZZ_CHECK(strcmp(readings[0], url_path_canonical(text, scratch)) == 0);
        if (readings.size() == 1)
            continue;
        std::string other = readings[1];
        FUZZ_CHECK(other != readings[0]);
        std::string path = other.substr(0, other.find('?'));
        FUZZ_CHECK(path.find('\\') == std::string::npos);
        if (strcmp(scheme, "http") != 0)
            continue;
        PathReadings again(scheme, other.c_str());
        FUZZ_CHECK(again.size() == 1 && other == again[0]);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size);
    const char* c_text = text.c_str(); // ends at the first NUL, like every caller

    URL* url = url_parse(c_text);
    if (url != NULL) {
        check_record(url);
        check_round_trip(url);
        url_free(url);
    }

    char* fixed = url_path_fix(c_text);
    FUZZ_CHECK(sendable(fixed) && strchr(fixed, '#') == NULL);
    free(fixed);

    char* encoded = url_encode(c_text, (unsigned)-1);
    FUZZ_CHECK(sendable(encoded));
    char* decoded = url_decode(encoded, (unsigned)-1);
    FUZZ_CHECK(strcmp(decoded, c_text) == 0);
    free(decoded);
    free(encoded);

    unsigned limit = size > 0 ? data[0] : 0;
    decoded = url_decode(c_text, limit);
    FUZZ_CHECK(strlen(decoded) <= strlen(c_text) && strlen(decoded) <= limit);
    free(decoded);

    check_links(c_text);
    check_canonical(c_text);
    check_readings(c_text);
    return 0;
}
