// The status pages "/connections", "/headers" and "/stats".
#include "iface/status_pages.h"

#include <pthread.h>
#include <strings.h>

#include <string>

#include "core/filebuf.h"
#include "core/global.h"
#include "core/misc.h"
#include "core/threads.h"
#include "http/header.h"
#include "iface/html.h"
#include "net/clientpool.h"
#include "net/connection.h"

namespace {

// A slot's text or "NONE", escaped.
void add_or_none(Filebuf* page, const char* text) {
    // A null slot field shows as NONE rather than as an empty cell.
    html_add(page, text != nullptr ? text : "NONE", HTML_NEWLINE_BREAK);
}

// Stands in for every hidden value on the headers page.
const char MASK[] = "***";

// A Cookie value with the value of every "login" pair (the interface's own
// session) masked; the other pairs stay as sent.
std::string login_cookie_masked(const std::string& value) {
    // Walks the value pair by pair at each ';', keeping separators and blanks. Only the value of a
    // pair whose name, after leading blanks, is exactly login is replaced. Example: "a=1;
    // login=abc" gives "a=1; login=***".
    std::string shown;
    size_t start = 0;
    // The <= lets an empty value, or one ending in ';', still produce its last, empty pair. After
    // that, start passes size and the loop ends.
    while (start <= value.size()) {
        size_t end = value.find(';', start);
        if (end == std::string::npos)
            end = value.size();
        std::string pair = value.substr(start, end - start);
        size_t equals = pair.find('=');
        size_t name_start = pair.find_first_not_of(" \t");
        if (equals != std::string::npos && name_start != std::string::npos &&
            pair.compare(name_start, equals - name_start, "login") == 0)
            pair = pair.substr(0, equals + 1) + MASK;
        shown += pair;
        if (end < value.size())
            shown += ';';
        start = end + 1;
    }
    return shown;
}

// What the page shows of a line's value.
std::string shown_value(const HTTP_HEADER& line) {
    // Authorization lines keep their scheme and lose the credentials: "Basic abc" shows as "Basic
    // ***", and a value with no blank shows as "***". The names match in any case.
    if (strcasecmp(line.name.c_str(), "Authorization") == 0 ||
        strcasecmp(line.name.c_str(), "Proxy-Authorization") == 0) {
        size_t blank = line.value.find(' ');
        return blank == std::string::npos ? MASK : line.value.substr(0, blank + 1) + MASK;
    }
    if (strcasecmp(line.name.c_str(), "Cookie") == 0)
        return login_cookie_masked(line.value);
    return line.value;
}

// row is passed by reference, so the stripe pattern carries on from one table into the next.
void header_list(Filebuf* page, const char* heading, const HeaderLines& lines,
                 unsigned& row) {
    page->Addf("<tr><td><table class=\"list\">\n");
    page->Addf("<tr class=\"listhead\"><td colspan=\"2\" align=\"center\"><b>%s</b></td></tr>\n",
               heading);
    page->Addf("<tr class=\"listhead\"><td>Type</td><td>Value</td></tr>\n");
    for (const HTTP_HEADER& line : lines) {
        page->Addf("<tr class=\"%s\"><td>", html_row_class(row++));
        html_add(page, line.name, HTML_NEWLINE_BREAK);
        page->Addf("</td><td>");
        html_add(page, shown_value(line), HTML_NEWLINE_BREAK);
        page->Addf("</td></tr>\n");
    }
    page->Addf("</table></td></tr>\n");
}

} // namespace

void interface_page_connections(Filebuf* page, CGIMap&, CONNECTION_T*) {
    page->Addf("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%%\"><tr><td>\n");
    page->Addf("<table class=\"list\">\n");
    page->Addf("<tr class=\"listhead\"><td colspan=\"7\" align=\"center\"><b>Transferring</b></td></tr>\n");
    page->Addf("<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Method</td>"
               "<td>URL</td></tr>\n");
    unsigned row = 0;
    // threadlistlock is held only while the slots are read and their text is added, and
    // thread_slots_used_locked is called under it. The client pool table is built after the lock
    // is released.
    pthread_mutex_lock(&threadlistlock);
    int used = thread_slots_used_locked();
    for (int i = 0; i < used; i++) {
        const thread_t& slot = threads[i];
        // Only slots that are serving a client or prefetching are listed.
        if (slot.state != THREAD_SERVING && slot.state != THREAD_PREFETCHING)
            continue;
        page->Addf("<tr class=\"%s\"><td>%u</td><td>", html_row_class(row++), slot.client_id);
        html_add(page, slot.ip);
        page->Addf("</td><td>%d</td><td>", slot.requests);
        add_or_none(page, slot.method);
        page->Addf("</td><td>");
        add_or_none(page, slot.url);
        page->Addf("</td></tr>\n");
    }
    pthread_mutex_unlock(&threadlistlock);
    page->Addf("</table>\n");
    page->Addf("</td></tr> <tr><td><br></td></tr> <tr><td>\n");
    if (global != nullptr && global->clientpool != nullptr)
        global->clientpool->show_connections(page);
    page->Addf("</td></tr> </table>\n");
}

void interface_page_headers(Filebuf* page, CGIMap&, CONNECTION_T* connection) {
    page->Addf("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%%\">\n");
    // Lists the lines of the request on the connection passed in, first as received and then after
    // filtering. Without a request, only the empty frame goes out.
    if (connection != nullptr && connection->request != nullptr) {
        unsigned row = 0;
        header_list(page, "Unfiltered", connection->request->lines, row);
        page->Addf("<tr><td><br></td></tr>\n");
        header_list(page, "Filtered", connection->request->filtered_lines, row);
    }
    page->Addf("</table>\n");
}

void interface_page_stats(Filebuf* page, CGIMap&, CONNECTION_T*) {
    page->Addf("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%%\">\n");
    // The global statistics write their own rows into the page; without a global object the table
    // stays empty.
    if (global != nullptr)
        global->stats.Display(page);
    page->Addf("</table>\n");
}
