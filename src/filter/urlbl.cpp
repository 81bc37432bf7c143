// The URL black lists; see urlbl.h.
#include "filter/urlbl.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "core/compat.h"
#include "core/extensions.h"
#include "core/log.h"
#include "core/trim.h"
#include "http/header.h"
#include "http/url.h"
#include "http/url_canonical.h"
#include "net/connection.h"

// Set elsewhere; while it is null, urlbl_reqcheck lets every request pass.
URLBLSection* urlbl_section = nullptr;

namespace {

// Field positions: B_ values index a rule entry's fields (4 is the category list, 5 the template,
// matching the layout in the URLBLSection constructor), and G_ values index the section's global
// fields.
enum { B_CATEGORIES = 4, B_TEMPLATE = 5 };
enum { G_DIRECTORY = 2, G_TEMPLATE = 3 };

// Lets an optional C string go straight to a %s in putlog.
const char* or_empty(const char* text) {
    return text != nullptr ? text : "";
}

// The C-locale white-space set, tested without calling into the locale.
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view text) {
    return trimmed_by(text, blank);
}

// The name's labels joined by single dots: "a..b." is "a.b", as a host with
// a stray dot still names its domain.
std::string labels_of(std::string_view name) {
    std::string joined;
    joined.reserve(name.size());
    for (char c : name) {
        // A dot is dropped when nothing or another dot precedes it, so leading and repeated dots
        // vanish; only one trailing dot can survive the loop, and the next step removes it.
        if (c == '.' && (joined.empty() || joined.back() == '.'))
            continue;
        joined += c;
    }
    if (!joined.empty() && joined.back() == '.')
        joined.pop_back();
    return joined;
}

// A database domain: cut, lower-cased, labels cleaned. Blanks and dots at
// either end belong to no label.
std::string domain_of(std::string_view text) {
    // The cut comes before trimming, so the limit counts leading blanks too: a 600-character line
    // keeps its first 511 characters and is trimmed after that.
    text = text.substr(0, URLBL_DOMAIN_MAX);
    while (!text.empty() && (blank(text.front()) || text.front() == '.'))
        text.remove_prefix(1);
    while (!text.empty() && (blank(text.back()) || text.back() == '.'))
        text.remove_suffix(1);
    std::string lower(text);
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
    for (char& c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return labels_of(lower);
}

// Enters one line of a list file (see urlbl.h).
void list_line(std::string_view line, bool urls, URLBLDomains& category) {
    line = trimmed(line);
    if (line.empty())
        return;
    if (!urls) {
        std::string domain = domain_of(line);
        if (!domain.empty())
            category[domain].clear(); // the whole domain, whatever was listed before
        return;
    }
    // "example.test/ads" splits into the domain "example.test" and the prefix "/ads"; the prefix
    // keeps its slash and is not lower-cased, since listing compares it without regard to case.
    size_t slash = line.find('/');
    std::string domain = domain_of(line.substr(0, slash));
    if (domain.empty())
        return;
    // A line without a path lists every path: the empty prefix.
    std::string prefix(slash == std::string_view::npos ? std::string_view() : line.substr(slash));
    // A new domain starts its prefix list, and a domain that already has prefixes gains one more
    // (duplicates included). An empty prefix pushed here still matches every path, because listing
    // compares zero characters.
    auto found = category.find(domain);
    if (found == category.end())
        category[domain].push_back(prefix);
    else if (!found->second.empty())
        found->second.push_back(prefix);
    // else listed whole already: nothing to add
}

// Reads the category directories of `directory` into `database`; false
// (errno set) when the directory cannot be opened.
bool database_read(const std::string& directory, URLBLDatabase& database, int& categories) {
    DIR* dir = s_opendir(directory.c_str());
    if (dir == nullptr)
        return false;
    // The count is reset only once the directory has opened, so a failed read leaves the caller's
    // value as it was.
    categories = 0;
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        std::string path = directory + "/" + entry->d_name;
        struct stat status;
        // stat follows symbolic links, so a link to a directory counts as a category; plain files
        // and entries that cannot be stat'ed are skipped.
        if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            continue;
        categories++;
        // operator[] creates the category, and clear() empties one already present, so a name
        // cannot carry entries over from an earlier read into the same map.
        URLBLDomains& category = database[entry->d_name];
        category.clear();
        // "domains" first, so that its whole domains ignore "urls" lines.
        for (bool urls : {false, true}) {
            FILE* file = s_fopen((path + (urls ? "/urls" : "/domains")).c_str(), "r");
            if (file == nullptr)
                continue; // a category may have either file, or none
            urlbl_read_list(file, urls, category);
            fclose(file);
        }
    }
    closedir(dir);
    return true;
}

} // namespace

void urlbl_read_list(FILE* file, bool urls, URLBLDomains& category) {
    std::string line;
    line.reserve(URLBL_LINE_MAX);
    for (;;) {
        line.clear();
        int c;
        bool read_any = false;
        // The rest of an overlong line is skipped, never taken as a line.
        while ((c = getc_unlocked(file)) != EOF && c != '\n') {
            read_any = true;
            if (line.size() < URLBL_LINE_MAX)
                line += static_cast<char>(c);
        }
        // A bare newline reads nothing and enters nothing, while a last line with no newline is
        // still entered before EOF ends the loop.
        if (read_any)
            list_line(line, urls, category);
        if (c == EOF)
            return;
    }
}

URLBL::URLBL(const Item& entry)
    : RuleScope(entry), template_name(entry.fields.at(B_TEMPLATE).text) {
    for (const std::string& name : entry.fields.at(B_CATEGORIES).list)
        categories.push_back(name);
    // Sorting and removing duplicates makes listing try categories in name order, each once:
    // {"b","a","b"} becomes {"a","b"}.
    std::sort(categories.begin(), categories.end());
    categories.erase(std::unique(categories.begin(), categories.end()), categories.end());
}

URLBLSection::URLBLSection() : RuleSection<URLBL>("urlblacklist", BYPASS_URLBL) {
    // Both pointers point into the global field storage, so reading them shows the current
    // configuration; load() reads them under the read lock.
    directory = &global_field(G_DIRECTORY, FIELD_STRING).text;
    template_name = &global_field(G_TEMPLATE, FIELD_STRING).text;
    const std::vector<int> rule_fields = {FIELD_BOOL,        FIELD_STRING,      FIELD_STRING_LIST,
                                          FIELD_STRING_LIST, FIELD_STRING_LIST, FIELD_STRING};
    // Both rule lists use the same six-field layout.
    subsection_at(0, rule_fields);
    subsection_at(1, rule_fields);
    processors.Add(urlbl_reqcheck, PROCESSOR_REQCHECK);
}

void URLBLSection::update() {
    rules_rebuild();
}

void URLBLSection::load() {
    read_lock();
    // The path is copied under the read lock so that the slow directory walk can run without
    // holding it.
    std::string path = *directory;
    unlock();
    if (path.empty())
        return; // no database configured
    URLBLDatabase loaded;
    int categories = 0;
    if (!database_read(path, loaded, categories)) {
        // errno is saved at once, before putlog or strerror can change it.
        int error = errno;
        putlog(LOG_URLBLACKLIST,
               "[system: opendir:%d:%s], in %s, failed to load URL blacklist from %s", error,
               strerror(error), __func__, path.c_str());
        return;
    }
    write_lock();
    // After the swap, the old database sits in `loaded` and is freed when the function returns,
    // outside the lock.
    database.swap(loaded);
    unlock();
    putlog(LOG_URLBLACKLIST, "loaded %d categories", categories);
}

const std::string* URLBLSection::listing(const URLBL& rule, std::string_view host,
                                         const char* path) const {
    for (const std::string& name : rule.categories) {
        auto category = database.find(name);
        if (category == database.end())
            continue;
        const URLBLDomains& domains = category->second;
        // Suffixes from the shortest: "test", "example.test", ...
        size_t start = host.size();
        for (;;) {
            size_t dot = start == 0 ? std::string_view::npos : host.rfind('.', start - 1);
            start = dot == std::string_view::npos ? 0 : dot + 1;
            auto domain = domains.find(host.substr(start));
            if (domain != domains.end()) {
                // The returned pointer is the map key. It stays valid only while the database is
                // not swapped, which is why callers hold the read lock.
                if (domain->second.empty())
                    return &category->first;
                for (const std::string& prefix : domain->second)
                    if (strncasecmp(prefix.c_str(), path, prefix.size()) == 0)
                        return &category->first;
            }
            if (start == 0)
                break;
            start = dot;
        }
    }
    return nullptr;
}

const URLBL* URLBLSection::check(CONNECTION_T* connection) const {
    const HEADER* request = connection->request;
    if (!takes_part(connection) || request == nullptr || request->host == nullptr ||
        request->host[0] == '\0')
        return nullptr;
    // Most hosts need no cleaning, and then no copy.
    std::string host_scratch;
    // The view may point into host_scratch, so the scratch string must outlive `host`.
    std::string_view host = url_host_canonical(request->host, host_scratch);
    std::string cleaned;
    if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
        cleaned = labels_of(host);
        host = cleaned;
    }
    PathReadings paths(request->scheme, request->path);
    RuleVerdict<URLBL> verdict = decide([&](const URLBL& rule, rule_list_t list) {
        if (!rule.applies(connection))
            return RULE_NO_MATCH;
        // The category the first reading that is listed names.
        const std::string* category = nullptr;
        if (!rule_readings_hold(paths.size(), list, [&](size_t i) {
                const std::string* found = listing(rule, host, paths[i]);
                // Only the first listed reading is kept, so the category recorded is the one that
                // reading names even when other readings are listed too.
                if (category == nullptr)
                    category = found;
                return found != nullptr;
            }))
            return RULE_NO_MATCH;
        template_variables& variables = connection->variables;
        variables.erase("FILTER");
        variables.erase("REASON");
        variables["CATEGORY"] = *category;
        variables["FILTER"] = "URL BlackList";
        putlog(LOG_URLBLACKLIST, "[IP:%s] match found in %s category",
               or_empty(connection->client_ip), category->c_str());
        connection->log.filter_name = "urlbl";
        connection->log.filtering_reason = *category;
        return RULE_MATCH;
    });
    // No refusal, whether an allow rule matched or no rule did, returns NULL.
    if (!verdict.refused)
        return nullptr;
    // A refusal with no deciding rule comes from the built-in default, which is returned so that
    // the caller still has a rule to take a template from.
    return verdict.rule != nullptr ? verdict.rule : &default_rule;
}

int URLBLSection::check_and_block(CONNECTION_T* connection) {
    BlockNotice notice;
    read_lock();
    const URLBL* rule = check(connection);
    // The rule's and the section's template names are read only while the lock is held; after
    // unlock, `rule` is only compared as a pointer.
    if (rule != nullptr)
        notice.page = block_page_choose(rule->template_name, *template_name, "blacklisted");
    unlock();
    if (rule == nullptr)
        return 0;
    const HEADER* request = connection->request;
    putlog(LOG_URLBLACKLIST, "blocked %s%s", or_empty(request->host), or_empty(request->path));
    notice.label = "URL BlackList";
    notice.filter_name = "urlbl";
    // The category the verdict recorded; none when the default rule refused.
    auto category = connection->variables.find("CATEGORY");
    // A refusal by default_rule reports no category, even if a CATEGORY variable is present on the
    // connection.
    if (rule != &default_rule && category != connection->variables.end()) {
        notice.variables.emplace_back("CATEGORY", category->second);
        notice.log_reason = category->second;
    }
    block_send(connection, notice);
    return 1;
}

int urlbl_reqcheck(CONNECTION_T* connection, Filebuf*) {
    return urlbl_section != nullptr ? urlbl_section->check_and_block(connection) : 0;
}
