#include "auth/profiles.h"

#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <strings.h>
#include <wctype.h>

#include <algorithm>

#include "config/general.h"
#include "core/daemon.h"
#include "core/log.h"
#include "core/misc_time.h"
#include "filter/vantori.h"
#include "http/header.h"
#include "http/request_host.h"
#include "http/url_canonical.h"
#include "http/url_commands.h"
#include "net/connection.h"

ProfileSection* profile_section = nullptr;

namespace {

// Field positions of a profile entry.
enum {
    P_ENABLED, P_COMMENT, P_LOG, P_LDAP_NAMES, P_PROFILES, P_PROTOCOL, P_HOST, P_PATH,
    P_CONTENT_TYPE, P_PORTS, P_URL_COMMANDS, P_PROXY_HOST, P_REQUEST_HEADER,
    P_RESPONSE_HEADER, P_MONTH, P_DAY, P_WEEKDAY, P_HOUR, P_MINUTE, P_RECURRING, P_ADD,
    P_REMOVE,
};

// Longest profile text kept in the access-log record.
const size_t LOG_PROFILES_MAX = 2044;

bool carries(const StringList& have, const std::string& name) {
    return std::find(have.begin(), have.end(), name) != have.end();
}

reg_pattern_t* compile_pattern(const std::string& text) {
    return text.empty() ? NULL : reg_compile(text.c_str(), REGEXP_ICASE);
}

void free_pattern(reg_pattern_t* pattern) {
    if (pattern != NULL)
        reg_free(pattern);
}

// A set pattern must find a text: absent text fails it.
bool pattern_holds(const reg_pattern_t* pattern, const char* text) {
    if (pattern == NULL)
        return true;
    return text != NULL && reg_exec(pattern, text) == 0;
}

Profile::Window window_of(const Field& field) {
    return Profile::Window{field.active, field.value, field.value2};
}

bool url_command_listed(const StringList& names, url_command_t** commands) {
    for (url_command_t** command = commands; command != NULL && *command != NULL; command++)
        if (carries(names, (*command)->name))
            return true;
    return false;
}

// The proxy's own host name: -H when given, else the general section's.
bool proxy_host_holds(const reg_pattern_t* pattern) {
    if (pattern == NULL)
        return true;
    if (proxyhost[0] != '\0')
        return reg_exec(pattern, proxyhost) == 0;
    return reg_exec(pattern, general_section->hostname_get().c_str()) == 0;
}

std::string joined_profiles(const StringList& profiles) {
    std::string text;
    for (const std::string& name : profiles) {
        text += name;
        text += ',';
    }
    if (!text.empty())
        text.pop_back();
    if (text.size() > LOG_PROFILES_MAX)
        text.resize(LOG_PROFILES_MAX);
    return text;
}

// The code point that starts at text[*at], *at moved past it; a byte that
// starts no well-formed UTF-8 sequence comes back alone, marked so that it
// equals only itself.
const uint32_t RAW_BYTE = 0x80000000u;
uint32_t next_code_point(const std::string& text, size_t* at) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = *at, left = text.size() - i;
    unsigned char lead = bytes[i];
    size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1Fu
                  : length == 3 ? lead & 0x0Fu : lead & 0x07u;
    bool formed = length != 0 && length <= left;
    for (size_t k = 1; formed && k < length; k++) {
        formed = (bytes[i + k] & 0xC0) == 0x80;
        code = (code << 6) | (bytes[i + k] & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF name no letter.
    formed = formed && !(length == 3 && code < 0x800) && !(length == 4 && code < 0x10000) &&
             !(code >= 0xD800 && code <= 0xDFFF) && code <= 0x10FFFF;
    if (!formed) {
        *at = i + 1;
        return RAW_BYTE | lead;
    }
    *at = i + length;
    return code;
}

// Letters beyond ASCII fold by the system's Unicode tables (the built-in
// C.UTF-8 locale); without them, only ASCII letters fold.
locale_t unicode_ctype() {
    static const locale_t tables = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return tables;
}

uint32_t folded(uint32_t code) {
    if (code < 0x80)
        return code >= 'A' && code <= 'Z' ? code + ('a' - 'A') : code;
    if ((code & RAW_BYTE) || unicode_ctype() == static_cast<locale_t>(0))
        return code;
    return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(code), unicode_ctype()));
}

// Whether two directory names are one, as the directory's caseIgnoreMatch
// takes them: each letter, ASCII or not, compared in its lower case
// ("ÉLÈVES" is "élèves", "İçeri" is "içeri").
bool same_directory_name(const std::string& a, const std::string& b) {
    if (a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0)
        return true; // the usual case, ASCII names
    size_t i = 0, k = 0;
    while (i < a.size() && k < b.size())
        if (folded(next_code_point(a, &i)) != folded(next_code_point(b, &k)))
            return false;
    return i == a.size() && k == b.size();
}

} // namespace

// The rule-list test of profile_find, with the comparison of the names.
template <typename Carries>
static int names_find(const StringList& have, const StringList& rule, Carries carried) {
    if (rule.empty())
        return 1;
    bool negation_seen = false;
    for (const std::string& item : rule) {
        bool negated = !item.empty() && item[0] == '!';
        negation_seen = negation_seen || negated;
        if (carried(have, negated ? item.substr(1) : item))
            return negated ? 0 : 1;
    }
    return negation_seen ? 1 : 0;
}

int profile_find(const StringList& have, const StringList& rule) {
    return names_find(have, rule, carries);
}

int directory_names_find(const StringList& have, const StringList& rule) {
    return names_find(have, rule, [](const StringList& names, const std::string& name) {
        return std::any_of(names.begin(), names.end(), [&](const std::string& carried) {
            return same_directory_name(carried, name);
        });
    });
}

Profile::Profile(const Item& item)
    : enabled(item.fields[P_ENABLED].value),
      comment(item.fields[P_COMMENT].text),
      log(item.fields[P_LOG].value),
      ldap_names(item.fields[P_LDAP_NAMES].list),
      profiles(item.fields[P_PROFILES].list),
      protocol(item.fields[P_PROTOCOL].text),
      host(item.fields[P_HOST].text),
      path(item.fields[P_PATH].text),
      content_type(item.fields[P_CONTENT_TYPE].text),
      ports(item.fields[P_PORTS].portlist),
      url_commands(item.fields[P_URL_COMMANDS].list),
      proxy_host(item.fields[P_PROXY_HOST].text),
      request_header(item.fields[P_REQUEST_HEADER].text),
      response_header(item.fields[P_RESPONSE_HEADER].text),
      month(window_of(item.fields[P_MONTH])),
      day(window_of(item.fields[P_DAY])),
      weekday(window_of(item.fields[P_WEEKDAY])),
      hour(window_of(item.fields[P_HOUR])),
      minute(window_of(item.fields[P_MINUTE])),
      time_mode(item.fields[P_RECURRING].value),
      add(item.fields[P_ADD].list),
      remove(item.fields[P_REMOVE].list) {
    build_window();
    compile();
}

Profile::Profile(const Profile& other)
    : enabled(other.enabled), comment(other.comment), log(other.log),
      ldap_names(other.ldap_names), profiles(other.profiles), protocol(other.protocol),
      host(other.host), path(other.path), content_type(other.content_type),
      ports(other.ports), url_commands(other.url_commands), proxy_host(other.proxy_host),
      request_header(other.request_header), response_header(other.response_header),
      month(other.month), day(other.day), weekday(other.weekday), hour(other.hour),
      minute(other.minute), time_mode(other.time_mode), add(other.add), remove(other.remove),
      start(other.start), end(other.end) {
    compile();
}

Profile::~Profile() {
    for (reg_pattern_t* pattern : {protocol_regex, host_regex, path_regex, content_type_regex,
                             proxy_host_regex, request_header_regex, response_header_regex})
        free_pattern(pattern);
}

void Profile::compile() {
    protocol_regex = compile_pattern(protocol);
    host_regex = compile_pattern(host);
    path_regex = compile_pattern(path);
    content_type_regex = compile_pattern(content_type);
    proxy_host_regex = compile_pattern(proxy_host);
    request_header_regex = compile_pattern(request_header);
    response_header_regex = compile_pattern(response_header);
}

// The year is never part of a profile's window; each other component is
// set in both ends exactly when its switch is on.
void Profile::build_window() {
    start = tm_partial{};
    end = tm_partial{};
    struct Component {
        const Window& window;
        int tm_partial::*set;
        int tm_partial::*value;
    } components[] = {
        {month, &tm_partial::mon_set, &tm_partial::mon},
        {day, &tm_partial::mday_set, &tm_partial::mday},
        {weekday, &tm_partial::wday_set, &tm_partial::wday},
        {hour, &tm_partial::hour_set, &tm_partial::hour},
        {minute, &tm_partial::min_set, &tm_partial::min},
    };
    for (const Component& component : components) {
        if (!component.window.active)
            continue;
        start.*component.set = 1;
        end.*component.set = 1;
        start.*component.value = component.window.from;
        end.*component.value = component.window.to;
    }
}

bool Profile::applies(const CONNECTION_T* connection, const struct tm& now,
                      bool* every_reading) const {
    if (every_reading != NULL)
        *every_reading = true;
    const HEADER* request = connection->request;
    const HEADER* response = connection->response;
    if (enabled == 0)
        return false;
    if (!directory_names_find(connection->user_groups, ldap_names))
        return false;
    if (!profile_find(connection->profiles, profiles))
        return false;
    if (!ports.has(request_rule_port(request)))
        return false;
    if (content_type_regex != NULL &&
        !pattern_holds(content_type_regex, response != NULL ? response->content_type : NULL))
        return false;
    if (!pattern_holds(request_header_regex, request != NULL ? request->raw : NULL))
        return false;
    if (response_header_regex != NULL &&
        !pattern_holds(response_header_regex, response != NULL ? response->raw : NULL))
        return false;
    if (!pattern_holds(protocol_regex, request != NULL ? request->scheme : NULL))
        return false;
    // Host and path in the one form every rule matches, so that a spelling
    // cannot shed a profile that deny rules are scoped by; an origin-form
    // request is matched by the host its Host header names before the road
    // has copied it, so that the stages that decide before then see the
    // profiles the host earns.
    // The path in each reading an origin may act on (http/url_canonical.h):
    // one that matches earns the profile, and only a match in every one
    // sheds a name, so that no spelling sheds one its other reading keeps.
    std::string host_scratch;
    const char* host = request_rule_host(request, host_scratch);
    if (!pattern_holds(host_regex, host))
        return false;
    if (path_regex != NULL) {
        if (request == NULL || request->path == NULL)
            return false;
        PathReadings paths(request->scheme, request->path);
        size_t matched = 0;
        for (size_t i = 0; i < paths.size(); i++)
            matched += pattern_holds(path_regex, paths[i]) ? 1 : 0;
        if (matched == 0)
            return false;
        if (every_reading != NULL)
            *every_reading = matched == paths.size();
    }
    if (!url_commands.empty() && !url_command_listed(url_commands, connection->url_commands))
        return false;
    if (!proxy_host_holds(proxy_host_regex))
        return false;
    if (time_mode == 0)
        return in_absolutetimerange(now, start, end) != 0;
    return in_alltimerange(now, start, end) != 0;
}

ProfileSection::ProfileSection() : Section("profiles", SECTION_RWLOCK) {
    subsection_at(0, {FIELD_BOOL, FIELD_STRING, FIELD_BOOL, FIELD_STRING_LIST,
                      FIELD_STRING_LIST, FIELD_STRING, FIELD_STRING, FIELD_STRING, FIELD_STRING,
                      FIELD_PORT_RANGE_LIST, FIELD_STRING_LIST, FIELD_STRING, FIELD_STRING,
                      FIELD_STRING, FIELD_STRING_RANGE, FIELD_INT_RANGE, FIELD_STRING_RANGE,
                      FIELD_INT_RANGE, FIELD_INT_RANGE, FIELD_BOOL, FIELD_STRING_LIST,
                      FIELD_STRING_LIST});
}

ProfileSection::~ProfileSection() {
    rules.clear();
}

void ProfileSection::update() {
    rules.clear();
    for (const Item& item : subsections[0].items)
        rules.emplace_back(item);
}

void ProfileSection::profiles_update(CONNECTION_T* connection) {
    struct tm now = {};
    local_time_of_second(time(NULL), &now);

    read_lock();
    for (const Profile& rule : rules) {
        bool every_reading;
        if (!rule.applies(connection, now, &every_reading))
            continue;
        for (const std::string& name : rule.add) {
            if (carries(connection->profiles, name))
                continue;
            connection->profiles.push_back(name);
            if (rule.log == 1)
                rule.add.show_p("Added", name);
        }
        if (!every_reading)
            continue;
        for (const std::string& name : rule.remove) {
            if (rule.log == 1)
                rule.remove.show_p("Removed", name);
            connection->profiles.remove(name);
        }
    }
    unlock();

    vantori_second(connection);
    connection->log.profiles = joined_profiles(connection->profiles);
}
