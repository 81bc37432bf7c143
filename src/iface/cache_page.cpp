// The page "/cache" (declared in cache_page.h).
#include "iface/cache_page.h"

#include <stdint.h>
#include <string.h>
#include <time.h>

#include <string>

#include "cache/cache.h"
#include "cache/store.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/regexp.h"
#include "iface/cache_search.h"
#include "iface/cgimap.h"
#include "iface/command_pages.h"
#include "iface/form_token.h"
#include "http/header.h"
#include "iface/html.h"
#include "iface/interface.h"
#include "net/connection.h"

namespace {

// Longest scheme of a listed key.
const size_t SCHEME_MAX = 15;

// Gives 0 when either count is zero, so a missing or zero limit never divides; otherwise the share
// truncates toward zero, e.g. 1 of 3 gives 33, and a part above the whole gives more than 100.
unsigned percent_of(uint64_t part, uint64_t whole) {
    if (part == 0 || whole == 0)
        return 0;
    return static_cast<unsigned>(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

// The fill of the memory cache (its copies in memory only: copies on disk
// are mapped whatever it holds) and of every store; the cache mutex is held.
void summary(Filebuf* page, const CacheSection* cache) {
    // The heading is written before the cache is checked, so with no cache section the page still
    // shows an empty information box.
    page->Addf("<table class=\"bigdialog\">\n"
               "<tr class=\"dialoghead\"><td align=\"center\" colspan=\"2\">Cache "
               "information</td></tr>\n");
    if (cache == nullptr) {
        page->Addf("</table>\n");
        return;
    }
    // A missing memory size counts as 0, which percent_of turns into 0% used.
    uint64_t memory = cache->memory_size != nullptr ? *cache->memory_size : 0;
    page->Addf("<tr class=\"listeven\"><td>Memory cache</td><td>%d entries / %llu bytes / %u%% "
               "used</td></tr>\n",
               cache->memory_cache_objects,
               static_cast<unsigned long long>(cache->memory_cache_bytes),
               percent_of(cache->memory_cache_bytes, memory));
    for (const Store* store : cache->stores) {
        // Stores without a path are left out of the summary entirely.
        if (store->path == nullptr || store->path->empty())
            continue;
        page->Addf("<tr><td>Disk cache ");
        html_add(page, *store->path);
        page->Addf("</td><td>%d entries / %llu bytes / %u%% used</td></tr>\n", store->entries,
                   static_cast<unsigned long long>(store->bytes),
                   percent_of(store->bytes, store->limit != nullptr ? *store->limit : 0));
    }
    page->Addf("</table>\n");
}

// One date row of the search form.
void date_row(Filebuf* page, const char* label, const char* prefix, const char* box_label,
              const char* box_name, const cache_date_t& date) {
    // Option values are the month names, which cache_search_read matches back ignoring case; a
    // month index of 12 selects no option, and every month offers days 1 to 31.
    page->Addf("<tr><td>%s</td><td>Date: <select name=\"%smonth\">\n", label, prefix);
    for (int month = 0; month < 12; month++)
        page->Addf("<option value=\"%s\" %s>%s\n", calendar_months[month],
                   month == date.month ? "selected" : "", calendar_months[month]);
    page->Addf("</select>\n<select name=\"%sday\">\n", prefix);
    for (int day = 1; day <= 31; day++)
        page->Addf("<option value=\"%d\" %s>%d\n", day, day == date.day ? "selected" : "", day);
    // "%.2d" pads hour and minute to two digits, so 5 shows as "05".
    page->Addf("</select>\n<input type=\"text\" name=\"%syear\" value=\"%d\" size=\"4\">\n"
               "Time: <input type=\"text\" name=\"%shour\" value=\"%.2d\" size=\"2\">:\n"
               "<input type=\"text\" name=\"%sminute\" value=\"%.2d\" size=\"2\"> UTC\n"
               "%s<input type=\"checkbox\" name=\"%s\" %s></td></tr>\n",
               prefix, date.year, prefix, date.hour, prefix, date.minute, box_label, box_name,
               date.box ? "checked" : "");
}

// Echoes the current search into the form so that a resubmit keeps its bounds; the form token
// field is what lets a later deletion pass interface_form_posted.
void search_form(Filebuf* page, const cache_search_t& search, const CONNECTION_T* connection) {
    page->Addf("<br><table class=\"bigdialog\">\n"
               "<tr class=\"dialoghead\"><td align=\"center\" colspan=\"2\">Regular expression "
               "match</td></tr>\n"
               "<form action=\"cache\" method=\"POST\">\n"
               "<input type=\"hidden\" name=\"show\" value=\"yes\">\n");
    interface_form_token_field(page, connection);
    page->Addf("<tr><td align=\"center\" colspan=\"2\"><input type=\"text\" name=\"pattern\" "
               "value=\"");
    // The pattern is user text placed inside an attribute value, so it goes through html_add.
    html_add(page, search.pattern);
    page->Addf("\" size=\"80\"></td></tr>\n");
    date_row(page, "Modified after", "ma", " Epoch time: ", "maepoch", search.modified_after);
    date_row(page, "Modified before", "mb", " Current time: ", "mbcurtime",
             search.modified_before);
    date_row(page, "Accessed after", "aa", " Epoch time: ", "aaepoch", search.accessed_after);
    date_row(page, "Accessed before", "ab", " Current time: ", "abcurtime",
             search.accessed_before);
    // An unset maximum size is UINT64_MAX and prints as its full decimal value in the box.
    page->Addf("<tr><td>File size</td><td>All sizes: <input type=\"checkbox\" name=\"allsizes\" "
               "%s> \n<input type=\"textbox\" name=\"minsize\" value=\"%llu\" size=\"10\">"
               " - <input type=\"textbox\" name=\"maxsize\" value=\"%llu\" size=\"20\"> bytes"
               "</td></tr>\n"
               "<tr><td align=\"center\" colspan=\"2\">Delete matches: <input type=\"checkbox\" "
               "name=\"delete\"></td></tr>\n"
               "<tr class=\"dialogfoot\"><td align=\"center\" colspan=\"2\"><input "
               "type=\"submit\" value=\"Submit\"></td></tr>\n"
               "</form></table>\n",
               search.all_sizes ? "checked" : "",
               static_cast<unsigned long long>(search.min_size),
               static_cast<unsigned long long>(search.max_size));
}

void message_rows(Filebuf* page, const StringList& messages) {
    page->Addf("<br><table class=\"bigdialog\">\n");
    // Messages can carry typed text (a pattern or a size), so each is escaped.
    for (const std::string& message : messages) {
        page->Addf("<tr><td style=\"color: rgb(102, 0, 0)\">");
        html_add(page, message);
        page->Addf("</td></tr>\n");
    }
    page->Addf("</table>\n");
}

// One listed object; the cache mutex is held.
void object_row(Filebuf* page, const CACHEMAP* object, unsigned row) {
    const std::string key = object->key;
    const std::string link = cache_key_link(key);
    // The browser asks for the link as an absolute URL through the proxy.
    bool linked = sizeof("http://" INTERFACE_HOSTNAME "/") - 1 + link.size() <= HEADER_TARGET_MAX;
    page->Addf("<tr class=\"%s\"><td>", html_row_class(row));
    if (linked)
        page->Addf("<a href=\"%s\">", link.c_str());
    html_add(page, key);
    if (linked)
        page->Addf("</a>");
    else
        page->Addf(" <i>(no details: their link would be longer than a request may be)</i>");
    // The Mem and Disk columns come from the CACHE_MEM and CACHE_DISK flag bits.
    page->Addf("</td><td align=\"right\">%llu</td><td align=\"center\">%s</td>"
               "<td align=\"center\">%s</td><td>%d</td></tr>\n",
               static_cast<unsigned long long>(object->size),
               (object->flags & CACHE_MEM) ? "yes" : "no",
               (object->flags & CACHE_DISK) ? "yes" : "no", object->refcount);
}

// Walks the whole table: lists or deletes the objects the search admits;
// the cache mutex is held.
void walk(Filebuf* page, CacheSection* cache, const cache_search_t& search,
          const reg_pattern_t* pattern) {
    page->Addf("<br><table class=\"list\">\n<tr class=\"listhead\"><td>URL</td><td>Size</td>"
               "<td>Mem</td><td>Disk</td><td>Users</td></tr>\n");
    unsigned listed = 0, in_use = 0, deleted = 0;
    // A null cache or table skips the loop, leaving the header and totals of zero.
    for (unsigned chain = 0; cache != nullptr && cache->table != nullptr &&
                             chain < cache->table_size;
         chain++) {
        CACHEMAP* next = nullptr;
        for (CACHEMAP* object = cache->table[chain]; object != nullptr; object = next) {
            // The successor is read before the object can be invalidated, so the walk goes on
            // along the chain as it was.
            next = object->chain_next;
            // The date and size bounds are tested first, so objects outside them are neither
            // counted nor deleted.
            if (object->key == nullptr ||
                !cache_search_admits(search, object->mtime, object->atime, object->size))
                continue;
            // Objects in use are counted here, before the pattern test, so the in-use total covers
            // every in-bounds object held by a user, whether or not it matches.
            if (object->refcount != 0) {
                in_use++;
                continue;
            }
            // A non-zero result from reg_exec means no match; a null pattern (empty text) admits
            // every object.
            if (pattern != nullptr && reg_exec(pattern, object->key) != 0)
                continue;
            // Deletion happens before the scheme check, so deleted objects are counted but never
            // listed.
            if (search.remove) {
                object->refcount++;
                cache->invalidate_unlocked(object);
                deleted++;
                continue;
            }
            const char* separator = strstr(object->key, "://");
            if (separator == nullptr || static_cast<size_t>(separator - object->key) > SCHEME_MAX)
                continue;
            object_row(page, object, listed++);
        }
    }
    page->Addf("<tr><td colspan=\"2\" align=\"left\">listed %u files</td><td colspan=\"2\" "
               "align=\"right\">another %u files that were in use</td></tr>\n",
               listed, in_use);
    if (search.remove)
        page->Addf("<tr><td colspan=\"5\">deleted %u files</td></tr>\n", deleted);
    page->Addf("</table>\n");
}

} // namespace

void interface_page_cache(Filebuf* page, CGIMap& arguments, CONNECTION_T* connection) {
    const std::string object_key = arguments[CACHE_OBJECT_ARGUMENT];
    // A non-empty "object" argument shows only that object's details; every search argument is
    // ignored.
    if (!object_key.empty()) {
        // A listed object's detail view: nothing is fetched or changed.
        cache_details_add(page, object_key.c_str(), object_key);
        page->Addf("<br><a href=\"%s\">Back to the cache search</a>\n", CACHE_OBJECT_PAGE);
        return;
    }
    // The current time supplies the defaults of the "before" bounds.
    cache_search_t search = cache_search_read(arguments, time(nullptr));
    // Size parse errors start the problem list; any problem suppresses the walk, so nothing is
    // listed or deleted.
    StringList problems = search.errors;
    reg_pattern_t* pattern = nullptr;
    if (search.show && problems.empty()) {
        // A deletion without a valid posted form token adds a refusal, which blocks the whole walk
        // and not just the delete.
        if (search.remove && !interface_form_posted(connection, arguments))
            problems.push_back(FORM_TOKEN_REFUSED);
        // A pattern that does not compile must never widen the search to
        // every object (a deletion would take the whole window).
        std::string reason;
        // reg_check runs first to obtain a reason; a failing compile also counts as a problem, so
        // the walk never falls back to a null pattern that would match everything.
        if (!search.pattern.empty() &&
            (!reg_check(search.pattern.c_str(), REGEXP_ICASE, &reason) ||
             (pattern = reg_compile(search.pattern.c_str(), REGEXP_ICASE)) == nullptr))
            problems.push_back("The pattern \"" + search.pattern + "\" does not compile (" +
                               reason + "): nothing was listed or deleted");
    }

    // The global section is read once, and the same pointer is used for both the lock and the
    // unlock.
    CacheSection* cache = cache_section;
    page->Addf("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%%\"><tr>"
               "<td align=\"center\">\n");
    // The mutex stays held through the summary, the form and the walk, because summary and walk
    // read the cache table and counters.
    if (cache != nullptr)
        cache->mutex_lock();
    summary(page, cache);
    search_form(page, search, connection);
    if (!problems.empty())
        message_rows(page, problems);
    else if (search.show)
        walk(page, cache, search, pattern);
    if (cache != nullptr)
        cache->unlock();
    page->Addf("</td></tr></table>\n");
    // The compiled pattern is freed only after the cache lock is released and the page is
    // complete.
    if (pattern != nullptr)
        reg_free(pattern);
}
