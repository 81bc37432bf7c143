// Fuzz target of what an FTP server sends and the proxy parses: directory
// listings (parsed whole and in pieces, searched for one name, sorted by
// every key, filtered, the charset and the names of their page), reply
// lines, replies taken whole from the bytes as they came, and the
// passive-mode reply; of what a browser sends the gateway: the path its
// listing page shows in the bar, and Basic credentials; and of command
// building, which must never let a line break through.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>

#include "core/filebuf.h"
#include "core/log.h"
#include "ftp/dirlist_page.h"
#include "ftp/ftp_list.h"
#include "ftp/gateway_login.h"
#include "ftp/proto_ftp.h"
#include "ftp/transfer_start.h"
#include "http/url.h"
#include "fuzz_check.h"

namespace {

// The list is whole, linked both ways, and every entry is sound.
int check_list(const dir_t* first) {
    int count = 0;
    const dir_t* prev = NULL;
    for (const dir_t* e = first; e != NULL; prev = e, e = e->next, count++) {
        FUZZ_CHECK(e->prev == prev);
        FUZZ_CHECK(e->owner != NULL && e->group != NULL && e->name != NULL);
        // A line ends at its line feed: a name holds none (a CR it may).
        FUZZ_CHECK(e->name[0] != '\0' && strchr(e->name, '\n') == NULL);
        FUZZ_CHECK(strlen(e->name) <= 2560);
        FUZZ_CHECK(!e->is_dir || e->name[strlen(e->name) - 1] == '/');
    }
    return count;
}

// No neighbouring pair stands in the wrong order for the sort.
void check_sorted(const dir_t* first, int order, int field) {
    for (const dir_t* a = first; a != NULL && a->next != NULL; a = a->next) {
        const dir_t* b = a->next;
        bool ascending = order == DIR_SORT_ASCENDING;
        switch (field) {
        case DIR_SORT_NAME: {
            int compared = strcasecmp(a->name, b->name);
            FUZZ_CHECK(ascending ? compared <= 0 : compared >= 0);
            break;
        }
        case DIR_SORT_SIZE:
            if (a->is_dir != b->is_dir)
                FUZZ_CHECK(ascending ? a->is_dir != 0 : b->is_dir != 0);
            else
                FUZZ_CHECK(ascending ? a->size <= b->size : a->size >= b->size);
            break;
        case DIR_SORT_DATE:
            FUZZ_CHECK(ascending ? a->time <= b->time : a->time >= b->time);
            break;
        }
    }
}

// The names of a list, in order.
std::string names_of(const dir_t* first) {
    std::string names;
    for (const dir_t* e = first; e != NULL; e = e->next)
        names += std::string(e->name) + '\n';
    return names;
}

// A listing fed in pieces of `step` bytes reads as the whole does; a
// reader looking for one name keeps the first entry of it alone.
void check_pieces(const std::string& text, size_t step, const dir_t* whole) {
    DirListReader reader;
    for (size_t at = 0; at < text.size(); at += step)
        reader.Feed(text.data() + at, std::min(step, text.size() - at));
    reader.End(true);
    dir_t* pieces = reader.Take();
    FUZZ_CHECK(names_of(pieces) == names_of(whole));
    dir_list_free(pieces);
    int looked = 0;
    for (const dir_t* e = whole; e != NULL && looked < 4; e = e->next, looked++) {
        DirListReader wanted(e->name);
        for (size_t at = 0; at < text.size(); at += step)
            wanted.Feed(text.data() + at, std::min(step, text.size() - at));
        wanted.End(true);
        dir_t* found = wanted.Take();
        const dir_t* first = whole;
        while (strcmp(first->name, e->name) != 0)
            first = first->next;
        FUZZ_CHECK(found != NULL && found->next == NULL && strcmp(found->name, e->name) == 0);
        FUZZ_CHECK(found->size == first->size && found->time == first->time);
        dir_list_free(found);
    }
}

// A name on the page: its text holds no markup and no control byte, and a
// name that gets a link stays in the directory.
void check_page_name(const char* name) {
    std::string shown = dirlist_name_text(name);
    for (unsigned char c : shown)
        FUZZ_CHECK(c >= 0x20 && c != 0x7f && c != '<' && c != '>' && c != '"');
    if (!dirlist_name_addressable(name))
        return;
    std::string plain = name;
    if (!plain.empty() && plain.back() == '/')
        plain.pop_back();
    FUZZ_CHECK(!plain.empty() && plain != "." && plain != ".." &&
               plain.find('/') == std::string::npos);
    for (unsigned char c : plain)
        FUZZ_CHECK(c >= 0x20 && c != 0x7f);
}

// The bar of a request's path (which the request parser has made ASCII):
// ASCII text, and no markup but its own links. A segment's text is ASCII
// whatever bytes it holds.
void check_path_bar(const std::string& text) {
    for (unsigned char c : dirlist_segment_text(text.c_str()))
        FUZZ_CHECK(c >= 0x20 && c < 0x7f && c != '<' && c != '>' && c != '"');
    char* path = url_path_fix(text.c_str());
    std::string bar = dirlist_path_bar(path);
    free(path);
    for (unsigned char c : bar)
        FUZZ_CHECK(c >= 0x20 && c < 0x7f);
    std::string rest;
    size_t at = 0;
    while (at < bar.size()) {
        size_t link = bar.find("<a href=\"", at);
        rest += bar.substr(at, link == std::string::npos ? std::string::npos : link - at);
        if (link == std::string::npos)
            break;
        size_t text = bar.find("\">", link);
        size_t end = bar.find("</a>", text);
        FUZZ_CHECK(text != std::string::npos && end != std::string::npos);
        FUZZ_CHECK(bar.find_first_of("<>\"", link + 9) == text);
        rest += bar.substr(text + 2, end - text - 2);
        at = end + 4;
    }
    FUZZ_CHECK(rest.find_first_of("<>\"") == std::string::npos);
}

// Credentials taken are what a login can carry: a user name without ':',
// neither text with a NUL, each as long as a URL may carry.
void check_credentials(const std::string& text) {
    for (const std::string& authorization : {text, "Basic " + text}) {
        std::string user, password;
        ftp_basic_result result = ftp_basic_credentials(authorization.c_str(), &user, &password);
        if (result != FTP_BASIC_TAKEN) {
            FUZZ_CHECK(user.empty() && password.empty());
            continue;
        }
        FUZZ_CHECK(user.find(':') == std::string::npos);
        FUZZ_CHECK(user.find('\0') == std::string::npos &&
                   password.find('\0') == std::string::npos);
        FUZZ_CHECK(user.size() <= URL_CREDENTIAL_MAX && password.size() <= URL_CREDENTIAL_MAX);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    loglevel = 0; // only LOG_ADVICE lines, and none of those come from here
    daemonize = 1;
    std::string text((const char*)data, size);

    Filebuf listing;
    if (size > 0)
        listing.Add(text.data(), (unsigned)size);
    dir_t* list = dir_list_parse(&listing);
    int count = check_list(list);
    for (size_t step : {size_t(1), size_t(7), size_t(4096)})
        check_pieces(text, step, list);
    for (const dir_t* e = list; e != NULL; e = e->next)
        check_page_name(e->name);
    // The page's charset: UTF-8 for ASCII alone, one of the two otherwise.
    std::string path = text.substr(0, text.find('\0'));
    const char* charset = dirlist_charset(path.c_str(), list, path);
    FUZZ_CHECK(strcmp(charset, "UTF-8") == 0 || strcmp(charset, "windows-1252") == 0);
    bool ascii = true;
    for (unsigned char c : path)
        ascii = ascii && c < 0x80;
    for (const dir_t* e = list; e != NULL && ascii; e = e->next)
        for (const char* c = e->name; *c != '\0' && ascii; c++)
            ascii = static_cast<unsigned char>(*c) < 0x80;
    if (ascii)
        FUZZ_CHECK(strcmp(charset, "UTF-8") == 0);
    for (int field = DIR_SORT_NAME; field <= DIR_SORT_DATE; field++)
        for (int order = 0; order < 2; order++) {
            list = dir_list_sort(list, order, field);
            FUZZ_CHECK(check_list(list) == count);
            check_sorted(list, order, field);
        }
    list = dir_list_filter(list, "a");
    for (const dir_t* e = list; e != NULL; e = e->next)
        FUZZ_CHECK(strchr(e->name, 'a') == NULL && strchr(e->name, 'A') == NULL);
    FUZZ_CHECK(check_list(list) <= count);
    dir_list_free(list);

    // Each line as a reply line.
    ftp_reply_t reply;
    ftp_reply_start(&reply);
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start + 1);
        ftp_reply_feed(&reply, line.c_str());
        FUZZ_CHECK(strlen(reply.first) < sizeof reply.first && strlen(reply.last) < sizeof reply.last);
        int port = ftp_pasv_port(line.c_str());
        FUZZ_CHECK(port >= -1 && port <= 65535);
        start = end == std::string::npos ? text.size() : end + 1;
    }

    // The replies whole in the bytes as they came, taken one after another:
    // each ends at a line feed, and is the reply its lines give fed one by
    // one, complete at its last line and not before.
    for (unsigned at = 0; at < size;) {
        ftp_reply_t whole;
        unsigned used = ftp_reply_whole(text.data() + at, (unsigned)size - at, &whole);
        FUZZ_CHECK(used <= size - at);
        if (used == 0)
            break;
        FUZZ_CHECK(text[at + used - 1] == '\n' && whole.complete == 1);
        ftp_reply_t fed;
        ftp_reply_start(&fed);
        for (unsigned line_start = at; line_start < at + used;) {
            unsigned line_end = (unsigned)text.find('\n', line_start) + 1;
            std::string line = text.substr(line_start, line_end - line_start);
            FUZZ_CHECK(ftp_reply_feed(&fed, line.c_str()) == (line_end == at + used ? 1 : 0));
            line_start = line_end;
        }
        FUZZ_CHECK(fed.code == whole.code && strcmp(fed.first, whole.first) == 0 &&
                   strcmp(fed.last, whole.last) == 0);
        at += used;
    }

    check_path_bar(path);
    check_credentials(path);

    // A built command is one line.
    std::string command;
    bool breaks = text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
    bool built = ftp_command_build(&command, "RETR", text);
    FUZZ_CHECK(built == !breaks);
    if (built)
        FUZZ_CHECK(command.find_first_of(std::string("\r\n\0", 3)) == command.size() - 2);
    return 0;
}
