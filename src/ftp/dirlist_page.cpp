/*
 * Builds and sends the HTML page for an FTP directory listing. show_dirlist cuts the query from
 * the request path, writes the document head and style sheet, and makes a token for that path. It
 * then calls dirlist_page_build for the body and sends a 200 header whose charset dirlist_charset
 * picks from the same path, names and server words. dirlist_page_build writes the path bar, the
 * server notes, the sort heads, one row per entry and the action form. Each name is either linked
 * through dirlist_href and html or, when dirlist_name_addressable refuses it, shown through
 * dirlist_name_text.
 */
#include "ftp/dirlist_page.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/filebuf.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "core/utf8.h"
#include "text/char_reference.h"
#include "ftp/dirlist_token.h"
#include "ftp/ftp_list.h"
#include "ftp/proto_ftp.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/url.h"
#include "iface/interface.h"
#include "net/connection.h"
#include "net/relay.h"

namespace {

// HTML-escaped copy as a std::string; the helper's allocation failure is
// fatal.
std::string html(const char* text) {
    // A null text is escaped as the empty string, and the size logged on failure is that input's
    // length plus its NUL.
    char* escaped = string_to_html(text != nullptr ? text : "", 0, 0);
    if (escaped == nullptr)
        FATAL_ALLOC("src/interface", static_cast<unsigned>(strlen(text != nullptr ? text : "") + 1));
    std::string result = escaped;
    free(escaped);
    return result;
}

// filesize's text is copied into the result and freed; a null result ends the process.
std::string size_text(uint64_t size) {
    char* text = filesize(size);
    if (text == nullptr)
        FATAL_ALLOC("src/interface", 17);
    std::string result = text;
    free(text);
    return result;
}

bool is_control(unsigned char c) {
    // Only C0 bytes and DEL count, so bytes of 0x80 and above (UTF-8 lead and continuation bytes
    // among them) pass as text.
    return c < 0x20 || c == 0x7f;
}

void append_reference(std::string* out, uint32_t code) {
    // Sixteen bytes hold "&#x", up to eight hex digits, ";" and the NUL, so no code point is cut;
    // 0x2400 gives "&#x2400;".
    char reference[16];
    snprintf(reference, sizeof reference, "&#x%X;", code);
    *out += reference;
}

// The control picture of a control byte (U+2400 to U+241F, U+2421 for
// DEL), as a reference: it shows in any charset.
void append_control_picture(std::string* out, unsigned char c) {
    append_reference(out, c == 0x7f ? 0x2421u : 0x2400u + c);
}

} // namespace

bool dirlist_name_addressable(const char* name) {
    // A directory's final slash is dropped first, so "../" is tested as ".." and refused.
    size_t length = strlen(name);
    if (length > 0 && name[length - 1] == '/')
        length--; // a directory's own final "/"
    if (length == 0 || (length == 1 && name[0] == '.') ||
        (length == 2 && name[0] == '.' && name[1] == '.'))
        return false;
    // Any slash left inside, as in "a/b", or any control byte refuses the name.
    for (size_t i = 0; i < length; i++)
        if (name[i] == '/' || is_control(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// Walks runs of printable bytes, escaping each run through html and putting a control picture
// between runs: "a\rb" gives "a", "&#x240D;", "b".
std::string dirlist_name_text(const char* name) {
    std::string shown;
    const char* run = name;
    for (const char* p = name;; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        // The terminating NUL also ends a run, so the last run is flushed before the return.
        if (c != '\0' && !is_control(c))
            continue;
        shown += html(std::string(run, static_cast<size_t>(p - run)).c_str());
        if (c == '\0')
            return shown;
        append_control_picture(&shown, c);
        run = p + 1;
    }
}

namespace {

// Byte 0x2F gives "%2F".
void append_escape(std::string* out, unsigned char byte) {
    static const char HEX[] = "0123456789ABCDEF";
    *out += '%';
    *out += HEX[byte >> 4];
    *out += HEX[byte & 15];
}

// The segment percent-decoded ('+' is no blank in a path), but for the
// escapes of '/' and NUL, which stay as written: no name holds either.
std::string segment_decoded(const char* segment) {
    std::string decoded;
    for (const char* p = segment; *p != '\0'; p++) {
        // high is negative unless '%' is followed by a hex digit, and low is only read after a
        // valid high, so "%zz" copies '%' and then each 'z' on later passes.
        int high = p[0] == '%' ? hex_digit_value(static_cast<unsigned char>(p[1])) : -1;
        int low = high >= 0 ? hex_digit_value(static_cast<unsigned char>(p[2])) : -1;
        // When either digit is missing, byte is meaningless, but low is negative and the test
        // below catches that first.
        int byte = high * 16 + low;
        // "%41" becomes 'A' and skips its two digits; "%2F" and "%00" stay as three characters.
        if (low < 0 || byte == '/' || byte == 0) {
            decoded += *p;
            continue;
        }
        decoded += static_cast<char>(byte);
        p += 2;
    }
    return decoded;
}

} // namespace

std::string dirlist_segment_text(const char* segment) {
    std::string bytes = segment_decoded(segment);
    const unsigned char* text = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t size = bytes.size();
    std::string shown;
    // Only a size hint: every reference adds several bytes, and the string grows past this as
    // needed.
    shown.reserve(size + size / 2);
    for (size_t i = 0; i < size;) {
        unsigned char c = text[i];
        // ASCII is escaped for both text and quoted attributes, so a segment can't close the link
        // it sits in.
        if (c < 0x80) {
            if (is_control(c))
                append_control_picture(&shown, c);
            else if (c == '&')
                shown += "&amp;";
            else if (c == '<')
                shown += "&lt;";
            else if (c == '>')
                shown += "&gt;";
            else if (c == '"')
                shown += "&quot;";
            else if (c == '\'')
                shown += "&#39;";
            else
                shown += static_cast<char>(c);
            i++;
            continue;
        }
        uint32_t code = 0;
        // A positive length means a well-formed sequence decoded into `code`; zero means the byte
        // at i starts none.
        size_t length = utf8_sequence(text + i, size - i, &code);
        // "é" (C3 A9) becomes "&#xE9;", which reads the same whether the page is UTF-8 or
        // windows-1252.
        if (length > 0 && code >= 0xA0) {
            append_reference(&shown, code);
            i += length;
        } else if (length > 0) {
            // A C1 control has no picture: its escapes show it is there.
            for (size_t k = 0; k < length; k++)
                append_escape(&shown, text[i + k]);
            i += length;
        } else {
            // A stray byte shows as its windows-1252 character (0x80 as "&#x20AC;"); zero marks a
            // hole, which stays an escape such as "%81".
            uint32_t character = windows1252_character(c);
            if (character != 0)
                append_reference(&shown, character);
            else
                append_escape(&shown, c);
            i++;
        }
    }
    return shown;
}

std::string dirlist_path_bar(const char* path) {
    // path_links builds the trail's links and passes each segment to dirlist_segment_text for its
    // shown text.
    return path_links(path, dirlist_segment_text);
}

namespace {

// A column's head: its name, then the links that sort the listing by it,
// down and up.
void sort_cell(Filebuf* page, const char* name, const char* field,
               const std::string& interface_host) {
    // The "descending" link carries the up arrow and "ascending" the down arrow; the caller passes
    // the host already HTML-escaped.
    page->Addf("<td align=\"center\">%s <a href=\"?order=descending&amp;field=%s\"><img "
               "src=\"http://%s/template/uparrow\" border=\"0\"></a>"
               "<a href=\"?order=ascending&amp;field=%s\"><img "
               "src=\"http://%s/template/downarrow\" border=\"0\"></a></td>",
               name, field, interface_host.c_str(), field, interface_host.c_str());
}

} // namespace

std::string dirlist_date(const struct tm& date) {
    // The caller's date is copied, and timegm on the copy fills tm_wday for "%a".
    struct tm normalised = date;
    // timegm only normalises here (no zone or daylight shift of the fields).
    timegm(&normalised);
    // Starting empty keeps the result empty if strftime writes nothing.
    char text[64] = "";
    strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &normalised);
    return text;
}

std::string dirlist_href(const char* name) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string href;
    // Bytes are read unsigned so that those of 0x80 and above index HEX correctly: "é" gives
    // "%C3%A9" and a blank gives "%20".
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; p++) {
        unsigned char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            strchr("-._~/", c) != nullptr) {
            href += static_cast<char>(c);
        } else {
            href += '%';
            href += HEX[c >> 4];
            href += HEX[c & 15];
        }
    }
    return href;
}

const char* dirlist_charset(const char* path, const dir_t* entries, const std::string& refused,
                            const std::string& cut) {
    // One invalid string among the path, refused, cut and the entry names switches the whole page
    // to windows-1252; the loop stops at the first one.
    bool utf8 = utf8_valid(path != nullptr ? path : "") && utf8_valid(refused.c_str()) &&
                utf8_valid(cut.c_str());
    for (const dir_t* entry = entries; entry != nullptr && utf8; entry = entry->next)
        utf8 = utf8_valid(entry->name);
    return utf8 ? "UTF-8" : "windows-1252";
}

// A row above the listing telling what the server did: `said` and the
// server's words, HTML-escaped (line ends as breaks).
static void server_note(Filebuf* page, const char* said, const std::string& words) {
    char* text = string_to_html(words.c_str(), HTML_NEWLINE_BREAK, 0);
    if (text == nullptr)
        FATAL_ALLOC("src/interface", static_cast<unsigned>(words.size() + 1));
    // `said` goes in through %s unescaped, so callers pass fixed text; "%%" writes the width's
    // percent sign.
    page->Addf("<tr><td align=\"center\"><table class=\"warning\" width=\"100%%\"><tr>"
               "<td align=\"center\">%s", said);
    // Added raw so that a '%' in the server's escaped words is not read as a format.
    page->Add(text, static_cast<unsigned>(strlen(text)));
    page->Addf("</td></tr></table></td></tr>\n");
    free(text);
}

void dirlist_page_build(Filebuf* page, const char* path, const char* interface_host,
                        dir_t* entries, const std::string& token, const std::string& refused,
                        const std::string& cut) {
    // Escaped once and shared by the three sort cells.
    std::string arrows_host = html(interface_host);
    std::string links = dirlist_path_bar(path);
    // The trail of a deep path outgrows what one Addf formats: added as it
    // is, so it is never cut inside a link.
    page->Addf("<table cellpadding=\"0\" cellspacing=\"0\" width=\"100%%\">\n"
               "<tr><td align=\"center\"><table class=\"ftphead\" width=\"100%%\"><tr>"
               "<td align=\"center\">");
    page->Add(links.data(), static_cast<unsigned>(links.size()));
    page->Addf("</td></tr></table></td></tr>\n");
    // The refusal note comes before the note on an incomplete listing.
    if (!refused.empty())
        server_note(page, "The FTP server refused ", refused);
    if (!cut.empty())
        server_note(page, "The listing is incomplete: ", cut);

    // The form posts to the directory's own path, escaped for the attribute like the token.
    page->Addf("<tr><td align=\"center\"><table class=\"list\" width=\"100%%\">\n"
               "<form action=\"%s\" method=\"POST\">\n"
               "<input type=\"hidden\" name=\"token\" value=\"%s\">\n",
               html(path).c_str(), html(token.c_str()).c_str());
    page->Addf("<tr class=\"dialoghead\"><td></td>");
    sort_cell(page, "Name", "name", arrows_host);
    sort_cell(page, "Size", "size", arrows_host);
    sort_cell(page, "Date", "date", arrows_host);
    page->Addf("</tr>\n");

    // Every entry, linked or not, advances the row count, so the even and odd classes keep
    // alternating.
    int row = 0;
    for (dir_t* entry = entries; entry != nullptr; entry = entry->next, row++) {
        page->Addf("<tr class=\"%s\">", row % 2 == 0 ? "listeven" : "listodd");
        if (dirlist_name_addressable(entry->name)) {
            // Escaped once and used for both the check box value and the link text.
            std::string name = html(entry->name);
            page->Addf("<td align=\"center\"><input type=\"checkbox\" name=\"filename\" "
                       "value=\"%s\"></td>\n",
                       name.c_str());
            // The target is percent-encoded first and then HTML-escaped for the attribute.
            page->Addf("<td><a href=\"%s\">%s</a></td>",
                       html(dirlist_href(entry->name).c_str()).c_str(), name.c_str());
        } else {
            // Shown as it is, but neither linked nor offered to the actions:
            // it names no file of this directory that a URL could reach.
            std::string shown = dirlist_name_text(entry->name);
            page->Addf("<td></td>\n<td>");
            // Added raw because the text is already escaped.
            page->Add(shown.data(), static_cast<unsigned>(shown.size()));
            page->Addf("</td>");
        }
        // Directories show "DIR" in place of a size.
        if (entry->is_dir)
            page->Addf("<td>DIR</td>");
        else
            page->Addf("<td>%s</td>", size_text(entry->size).c_str());
        page->Addf("<td>%s</td></tr>\n", dirlist_date(entry->tm).c_str());
    }

    // Each value is what the form posts as "action"; the label is only shown.
    static const struct {
        const char* label;
        const char* value;
    } actions[] = {
        {"Delete", "delete"}, {"Rename", "rename"},        {"Mkdir", "mkdir"},
        {"Rmdir", "rmdir"},   {"Regexp match", "rematch"}, {"Raw command", "raw"},
    };
    // The four columns are the check box, name, size and date.
    page->Addf("<tr class=\"dialogfoot\"><td align=\"center\" colspan=\"4\">");
    for (const auto& action : actions)
        page->Addf("%s: <input type=\"radio\" name=\"action\" value=\"%s\"> ", action.label,
                   action.value);
    page->Addf("</td></tr>\n");
    page->Addf("<tr><td align=\"center\" colspan=\"4\">Argument: <input type=\"text\" "
               "name=\"argument\" size=\"80\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
               "</form>\n</table></td></tr></table>\n");
}

int show_dirlist(CONNECTION_T* connection, dir_t* entries, const std::string& refused,
                 const std::string& cut) {
    // Without a client nothing is built or logged, and 0 is returned.
    if (connection->client == nullptr || (connection->flags & CONN_NO_CLIENT))
        return 0;
    HEADER* request = connection->request;
    // A request with no path lists "/". The query is cut, so "/pub/?order=ascending" becomes
    // "/pub/", and a path without '?' is kept whole.
    std::string path = request->path != nullptr ? request->path : "/";
    path = path.substr(0, path.find('?'));

    Filebuf page;
    page.Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
    page.Addf("<html><head><title>Directory listing for ftp://%s:%d%s</title></head>",
              html(request->host).c_str(), request->port, html(path.c_str()).c_str());
    page.Addf("<body>\n");
    interface_stylesheet(connection, &page);
    // The token is made from this path's scope and the clock; the form's action uses the same
    // path.
    std::string token =
        dirlist_token_make(dirlist_token_scope(connection, path), dirlist_token_clock());
    dirlist_page_build(&page, path.c_str(), INTERFACE_HOSTNAME, entries, token, refused, cut);
    page.Addf("</body></html>\n");

    HEADER* header = header_new();
    header->type = RESPONSE_HTTP;
    header->status = 200;
    // The body is complete at this point, so its size is the Content-Length, and a HEAD answer
    // carries that same size.
    header->content_length = page.size;
    header->flags |= HEADER_HAS_LENGTH;
    // The charset is computed from exactly the texts the page was built from.
    std::string type = std::string("text/html; charset=") +
                       dirlist_charset(path.c_str(), entries, refused, cut);
    header->content_type = xstrdup(type.c_str());
    header->cache_control = xstrdup("no-cache");
    // A single check covers both copies.
    if (header->content_type == nullptr || header->cache_control == nullptr)
        FATAL_ALLOC("src/interface", 10);
    // Dated with the current time.
    ftp_answer_dated(header, time(nullptr));

    LogEntry& record = connection->log;
    record.status = 200;
    record.size = page.size;
    record.mime = "text/html";

    // The connection's response points at this header only while header_send runs. The previous
    // one is then restored, and this header is freed.
    HEADER* previous = connection->response;
    connection->response = header;
    header_send(header, connection, SIDE_CLIENT, HEADER_SEND_RESPONSE);
    connection->response = previous;
    http_header_free(header);
    // HEAD gets the header alone.
    if (!(connection->flags & CONN_HEAD))
        net_filebuf_send(&page, connection, SIDE_CLIENT);
    // 1 is returned for HEAD as well.
    return 1;
}
