/*
 * Serves the proxy's own pages, taking configured templates first and the built-in pages
 * otherwise. On update, TemplateSection turns each configuration item into a Template. get takes
 * the read lock, copies the first enabled entry whose name, groups and profiles match, and
 * releases the lock. It then builds the page from a file, from a program's output or from the
 * built-in table, filling in variables, HTML-escaped in HTML pages. send, send_own_page and
 * send_own_answer wrap a page in a header the proxy writes itself, date it, fill the connection's
 * access-log record and send it to the client.
 */
#include "iface/templates.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "auth/profiles.h"
#include "cache/freshness.h"
#include "core/access_log.h"
#include "core/filebuf.h"
#include "core/http_date.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "core/regexp.h"
#include "http/header.h"
#include "http/header_io.h"
#include "iface/interface.h"
#include "net/connection.h"
#include "net/relay.h"
#include "scan/external_exec.h"

TemplateSection* template_section = nullptr;

namespace {

// Field positions of a Template entry.
enum {
    // Indexes into an item's fields; this order must match the ten field types given to
    // subsection_at in the constructor.
    T_ENABLED, T_COMMENT, T_GROUPS, T_PROFILES, T_NAME, T_FILE, T_MIMETYPE, T_STATUS, T_TYPE,
    T_PARSE,
};

// Longest template file path.
const size_t TEMPLATE_PATH_MAX = 255;

// What get() needs of the matching entry, copied under the section lock.
struct EntryCopy {
    bool found = false;
    std::string file;
    std::string mime_type;
    std::string directory;
    int status = 0;
    int kind = 0;
    int parse = 0;
};

// Replaces the page's type and frees the old one. A null or empty type leaves the page with none,
// and an allocation failure is fatal.
void set_content_type(Filebuf* page, const char* type) {
    free(page->content_type);
    page->content_type = NULL;
    if (type == NULL || type[0] == '\0')
        return;
    page->content_type = xstrdup(type);
    if (page->content_type == NULL)
        FATAL_ALLOC("src/templates", static_cast<unsigned>(strlen(type) + 1));
}

// A case-insensitive substring test, so text/html with a charset and application/xhtml+xml both
// count as HTML.
bool is_html(const Filebuf* page) {
    return page->content_type != NULL && s_strcasestr(page->content_type, "html") != NULL;
}

// The value as it may stand in HTML text or in a quoted attribute.
std::string html_escaped(const std::string& value) {
    // Example: a<b & "c" becomes a&lt;b &amp; &quot;c&quot;.
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

// Fills @NAME@ placeholders. Values come from the request (URL, host,
// path, header lines) and so are escaped in an HTML page.
void substitute_variables(CONNECTION_T* connection, Filebuf* page) {
    // Pages that are not HTML get the variables as they are.
    if (!is_html(page)) {
        variables_parse(connection->variables, page);
        return;
    }
    // The escaping goes into a copy, so connection->variables keeps the raw values.
    template_variables escaped;
    for (const auto& variable : connection->variables)
        escaped.emplace_hint(escaped.end(), variable.first, html_escaped(variable.second));
    variables_parse(escaped, page);
}

// Whether an entry's status field holds an HTTP status.
bool names_status(int status) {
    // An unset field (0), or any number outside 100 to 599, leaves the caller's status.
    return status >= 100 && status <= 599;
}

std::string file_path(const EntryCopy& entry) {
    // Absolute paths are kept, and a relative one is joined to the template directory: directory
    // /srv/t and file denied.html give /srv/t/denied.html. get calls this only when file is not
    // empty, so file[0] exists.
    if (entry.file[0] == '/' || entry.directory.empty())
        return entry.file;
    return entry.directory + "/" + entry.file;
}

// The page read from the entry's file; NULL (logged) when it cannot be read.
Filebuf* file_page(const char* name, const EntryCopy& entry) {
    std::string path = file_path(entry);
    if (path.size() > TEMPLATE_PATH_MAX) {
        putlog(LOG_ERROR, "template %s: file name %s is longer than %u characters", name,
               path.c_str(), static_cast<unsigned>(TEMPLATE_PATH_MAX));
        return NULL;
    }
    Filebuf* page = new Filebuf();
    // Cleared so that the logged errno is the one left by this read.
    errno = 0;
    if (page->Read(path.c_str()) == -1) {
        putlog(LOG_ERROR, "[system: open:%d:%s], in %s, failed to read template file %s for %s",
               errno, strerror(errno), __func__, path.c_str(), name);
        delete page;
        return NULL;
    }
    set_content_type(page, entry.mime_type.c_str());
    return page;
}

// The output of the entry's program, without the response header it starts
// with; that header's Content-Type becomes the page's. NULL when the program
// could not be started.
Filebuf* program_page(CONNECTION_T* connection, const EntryCopy& entry) {
    // When the program could not be started this returns NULL, and get then returns NULL too:
    // unlike a file, a program gets no built-in fallback.
    Filebuf* page = external_exec(connection, entry.file.c_str(), NULL, 0, NULL);
    if (page == NULL || page->size == 0)
        return page;
    // header_length measures the header at the start of the output. It is parsed from a copy so
    // its Content-Type can be taken before the header is trimmed from the page.
    int length = header_length(page->data, page->size);
    std::string header_text(page->data, static_cast<size_t>(length));
    HEADER* header = http_header_parse_response(header_text.c_str());
    if (header != NULL && header->content_type != NULL)
        set_content_type(page, header->content_type);
    http_header_free(header);
    page->Trim(length);
    return page;
}

// The built-in page; HTML pages get the style sheet in front.
Filebuf* builtin_page(CONNECTION_T* connection, const char* name, int* parse) {
    const template_page_t* row = template_page_find(name);
    if (row == NULL)
        return NULL;
    Filebuf* page = new Filebuf();
    // interface.css is left out because it is the style sheet itself.
    if (strcasecmp(row->mime_type, "text/html") == 0 && strcasecmp(name, "interface.css") != 0)
        interface_stylesheet(connection, page);
    // A length of -1 marks data that ends at a NUL.
    size_t length = row->length == -1 ? strlen(row->data) : static_cast<size_t>(row->length);
    if (length > 0)
        page->Add(row->data, static_cast<unsigned>(length));
    set_content_type(page, row->mime_type);
    *parse = row->parse;
    return page;
}

} // namespace

Template::Template(const Item& item)
    : enabled(item.fields[T_ENABLED].value),
      comment(item.fields[T_COMMENT].text),
      groups(item.fields[T_GROUPS].list),
      profiles(item.fields[T_PROFILES].list),
      name(item.fields[T_NAME].text),
      file(item.fields[T_FILE].text),
      mime_type(item.fields[T_MIMETYPE].text),
      status(item.fields[T_STATUS].value),
      kind(item.fields[T_TYPE].value),
      parse(item.fields[T_PARSE].value) {}

TemplateSection::TemplateSection()
    : Section("templates", SECTION_RWLOCK), templatedir(&global_field(0, FIELD_STRING).text) {
    subsection_at(0, {FIELD_BOOL, FIELD_STRING, FIELD_STRING_LIST, FIELD_STRING_LIST,
                      FIELD_STRING, FIELD_STRING, FIELD_STRING, FIELD_INT,
                      FIELD_STRING_SELECT_ONE, FIELD_BOOL});
}

TemplateSection::~TemplateSection() {
    templates.clear();
}

void TemplateSection::update() {
    // The list is rebuilt from scratch, and entries keep the order of the items, which decides
    // which entry get finds first.
    templates.clear();
    for (const Item& item : subsections[0].items)
        templates.emplace_back(item);
}

Filebuf* TemplateSection::get(CONNECTION_T* connection, const char* name, int* status) {
    EntryCopy entry;
    // The lock covers only the search and the copy; the slower work below runs without it.
    read_lock();
    for (const Template& candidate : templates) {
        // The first entry that matches in list order wins. Names match in any case, and disabled
        // or unnamed entries are skipped.
        if (directory_names_find(connection->user_groups, candidate.groups) &&
            profile_find(connection->profiles, candidate.profiles) && !candidate.name.empty() &&
            candidate.enabled == 1 && strcasecmp(candidate.name.c_str(), name) == 0) {
            entry.found = true;
            entry.file = candidate.file;
            entry.mime_type = candidate.mime_type;
            entry.directory = *templatedir;
            entry.status = candidate.status;
            entry.kind = candidate.kind;
            entry.parse = candidate.parse;
            break;
        }
    }
    unlock();

    Filebuf* page = NULL;
    int parse = entry.parse;
    // No matching entry, or one without a file, falls to the built-in table.
    bool builtin = !entry.found || entry.file.empty();
    if (!builtin) {
        if (entry.kind == TEMPLATE_FILE) {
            page = file_page(name, entry);
            // An unreadable file is logged and replaced by the built-in page of the same name.
            if (page == NULL) {
                putlog(LOG_TEMPLATE, "template %s: sending the built-in page instead", name);
                builtin = true;
            }
        } else if (entry.kind == TEMPLATE_PROGRAM) {
            page = program_page(connection, entry);
        }
    }
    if (builtin)
        page = builtin_page(connection, name, &parse);
    if (page == NULL)
        return NULL;
    if (parse == 1)
        substitute_variables(connection, page);
    // An entry written without a status (its field reads 0) names none:
    // the caller's status stands, as it would for the built-in page.
    if (entry.found && status != NULL && names_status(entry.status))
        *status = entry.status;
    return page;
}

// Appends the named page's bytes to out and frees the page it fetched. Returns 1 even for an empty
// page and 0 when there is no page.
int TemplateSection::insert(CONNECTION_T* connection, Filebuf* out, const char* name) {
    Filebuf* page = get(connection, name, NULL);
    if (page == NULL)
        return 0;
    if (page->size > 0)
        out->Add(page->data, page->size);
    delete page;
    return 1;
}

namespace {

// The header of a page the proxy made itself (see send_own_page).
HEADER* own_page_header(int status, const char* content_type, const char* last_modified) {
    // Every page the proxy makes itself is marked no-cache; an allocation failure is fatal.
    HEADER* header = header_new();
    header->type = RESPONSE_HTTP;
    header->status = status;
    header->content_type = xstrdup(content_type);
    header->cache_control = xstrdup("no-cache");
    if (header->content_type == NULL || header->cache_control == NULL)
        FATAL_ALLOC("src/templates", static_cast<unsigned>(strlen(content_type) + 1));
    if (last_modified != NULL) {
        header->last_modified = xstrdup(last_modified);
        if (header->last_modified == NULL)
            FATAL_ALLOC("src/templates", static_cast<unsigned>(strlen(last_modified) + 1));
    }
    return header;
}

} // namespace

bool send_own_page(CONNECTION_T* connection, int status, const char* content_type,
                   const char* last_modified, Filebuf* body) {
    // With no client to answer, nothing is built or sent.
    if ((connection->flags & CONN_NO_CLIENT) != 0 || connection->client == NULL)
        return false;
    HEADER* header = own_page_header(status, content_type, last_modified);
    bool sent = send_own_answer(connection, header, body);
    http_header_free(header);
    return sent;
}

bool send_own_answer(CONNECTION_T* connection, HEADER* header, Filebuf* body) {
    if ((connection->flags & CONN_NO_CLIENT) != 0 || connection->client == NULL)
        return false;
    // The length comes from the body even for HEAD, so the header states what a GET would carry.
    header->content_length = body->size;
    header->flags |= HEADER_HAS_LENGTH;
    // The proxy is the origin of its own answers, and dates them (RFC 9110
    // 6.6.1).
    if (field_first_value(header, "Date") == NULL) {
        char date[HTTP_DATE_SIZE];
        http_date_format(time(NULL), date);
        header->lines.push_back(HTTP_HEADER{1, "Date", date});
    }

    LogEntry& record = connection->log;
    // The access-log record describes this page: a direct miss served by the proxy itself, with
    // the body's size, the header's status, and its type or "-".
    record.set_cachecode(CACHECODE_TCP_MISS)->set_peercode(PEERCODE_DIRECT);
    record.peer = "kestrivan";
    record.size = body->size;
    record.status = header->status;
    record.mime = header->content_type != NULL ? header->content_type : "-";
    // The page is what the client gets: whatever stood behind it (a refused
    // or abandoned response) does not change its record.
    connection->flags |= CONN_OWN_ANSWER;

    // The header sits in connection->response only for this call, so header_send_before_body sees
    // it. The previous response is then restored, and the header stays the caller's to free.
    HEADER* previous = connection->response;
    connection->response = header;
    header_send_before_body(header, connection, body->size);
    connection->response = previous;
    // The body goes as it is; a HEAD request gets the header only.
    if ((connection->flags & CONN_HEAD) == 0 && body->size > 0)
        net_filebuf_send(body, connection, SIDE_CLIENT);
    return true;
}

int TemplateSection::send(const char* name, CONNECTION_T* connection, int status) {
    return send(name, connection, status, std::string());
}

int TemplateSection::send(const char* name, CONNECTION_T* connection, int status,
                          const std::string& challenge) {
    if ((connection->flags & CONN_NO_CLIENT) != 0 || connection->client == NULL)
        return 0;
    // -1 marks no override, and get replaces it only with an entry's status from 100 to 599.
    // Example: the caller passes 404, the entry says 403, and 403 is sent.
    int entry_status = -1;
    Filebuf* page = get(connection, name, &entry_status);
    if (page == NULL)
        return 0;
    const char* content_type = page->content_type != NULL ? page->content_type : "text/plain";
    HEADER* header = own_page_header(entry_status != -1 ? entry_status : status, content_type, NULL);
    // The challenge goes out only with a 401, so an entry that sets another status drops it.
    if (header->status == 401 && !challenge.empty())
        header->lines.push_back(HTTP_HEADER{1, "WWW-Authenticate", challenge});
    // Its result is not checked, since the client test above has already run; 1 means a page was
    // built and handed on.
    send_own_answer(connection, header, page);
    http_header_free(header);
    putlog(LOG_TEMPLATE, "[IP:%s] sent %s", connection->client_ip, name);
    delete page;
    return 1;
}
