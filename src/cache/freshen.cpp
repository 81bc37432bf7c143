// A stored copy brought up to date by the 304 that confirmed it: the
// freshened header text (freshen.h) and how the object cache takes it
// (CacheSection::revalidated, cache.h).
#include "cache/freshen.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "auth/md5.h"
#include "cache/cache.h"
#include "cache/freshness.h"
#include "cache/store.h"
#include "core/compat.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/header.h"
#include "http/header_io.h"

namespace {

// One piece of a header text as header_text_lines shows it, with its name
// in lower case (empty for the start line, the rest after the lines and a
// line without a name).
struct Piece {
    std::string_view text;
    std::string name;
};

void collect(const char* begin, const char* end, std::string_view name, void* argument) {
    std::string lower(name);
    for (char& c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    static_cast<std::vector<Piece>*>(argument)->push_back(
        {std::string_view(begin, static_cast<size_t>(end - begin)), std::move(lower)});
}

// The value of a header line piece: what follows its first ':', with the
// line ends of folded lines as blanks.
std::string piece_value(const Piece& piece) {
    size_t colon = piece.text.find(':');
    if (colon == std::string_view::npos)
        return std::string();
    std::string value(piece.text.substr(colon + 1));
    for (char& c : value)
        if (c == '\r' || c == '\n')
            c = ' ';
    return value;
}

bool blank_only(const std::string& value) {
    return value.find_first_not_of(" \t") == std::string::npos;
}

// The empty line that ends the header lines, and whatever follows it.
bool is_rest(const Piece& piece) {
    return piece.name.empty() && !piece.text.empty() &&
           (piece.text[0] == '\r' || piece.text[0] == '\n');
}

// Fields of a 304 that say nothing of the stored copy, or that it cannot
// follow (see freshen.h).
const char* const NOT_TAKEN[] = {
    "content-length",     "content-encoding", "content-range",   "transfer-encoding",
    "trailer",            "connection",       "keep-alive",      "proxy-connection",
    "te",                 "upgrade",          "proxy-authenticate",
    "proxy-authentication-info",              "proxy-authorization",
};

bool not_taken(const std::string& name) {
    for (const char* excluded : NOT_TAKEN)
        if (name == excluded)
            return true;
    return false;
}

void note_listed(const ListElement& element, void* argument) {
    std::string name(element.text, element.length);
    for (char& c : name)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    static_cast<std::vector<std::string>*>(argument)->push_back(std::move(name));
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& listed : names)
        if (listed == name)
            return true;
    return false;
}

// The lines of that name among the pieces, as they are.
std::vector<std::string_view> lines_named(const std::vector<Piece>& pieces, const std::string& name) {
    std::vector<std::string_view> lines;
    for (size_t i = 1; i < pieces.size(); i++)
        if (pieces[i].name == name)
            lines.push_back(pieces[i].text);
    return lines;
}

void append_line(std::string& text, std::string_view line) {
    text.append(line);
    if (line.empty() || line.back() != '\n')
        text += "\r\n";
}

} // namespace

bool cookie_field(std::string_view name) {
    return name.size() >= 10 && strncasecmp(name.data(), "Set-Cookie", 10) == 0 &&
           (name.size() == 10 || (name.size() == 11 && name[10] == '2'));
}

namespace {

// Both texts as header_text_lines shows them: read once for every header
// made of them.
struct FreshenInput {
    std::vector<Piece> mine;   // the stored copy's
    std::vector<Piece> theirs; // the 304's

    FreshenInput(const char* stored, const char* answer) {
        header_text_lines(stored, collect, &mine);
        header_text_lines(answer, collect, &theirs);
    }
};

std::string freshened(const FreshenInput& input, FreshenFor reader) {
    const std::vector<Piece>& mine = input.mine;
    const std::vector<Piece>& theirs = input.theirs;

    // Names the 304's Connection lines list were for its hop only.
    std::vector<std::string> hop;
    for (size_t i = 1; i < theirs.size(); i++)
        if (theirs[i].name == "connection")
            list_each(piece_value(theirs[i]).c_str(), note_listed, &hop);

    // The 304's lines the copy takes, and the names they replace. A name
    // whose lines are the stored ones, byte for byte, replaces nothing: the
    // copy keeps them where they stand.
    std::vector<std::string> replaced;
    std::vector<std::string> same;
    for (size_t i = 1; i < theirs.size(); i++) {
        const Piece& piece = theirs[i];
        if (piece.name.empty() || blank_only(piece_value(piece)) || not_taken(piece.name) ||
            contains(hop, piece.name) ||
            (cookie_field(piece.name) && reader == FRESHEN_FOR_STORE) ||
            contains(replaced, piece.name) || contains(same, piece.name))
            continue;
        if (lines_named(theirs, piece.name) == lines_named(mine, piece.name))
            same.push_back(piece.name);
        else
            replaced.push_back(piece.name);
    }

    std::string text;
    std::string_view rest = "\r\n";
    for (size_t i = 0; i < mine.size(); i++) {
        const Piece& piece = mine[i];
        if (i == 0) {
            text.append(piece.text);
        } else if (is_rest(piece)) {
            rest = piece.text;
        } else if (!contains(replaced, piece.name) &&
                   (piece.name != "age" || contains(same, piece.name))) {
            append_line(text, piece.text);
        }
    }
    for (size_t i = 1; i < theirs.size(); i++)
        if (contains(replaced, theirs[i].name))
            append_line(text, theirs[i].text);
    text.append(rest);
    return text;
}

// Characters of a freshened text as the header reader counts a header
// block: its start line and lines with their line ends, without the empty
// line that ends it.
size_t freshened_block_length(const std::string& text) {
    size_t end = text.size();
    if (end >= 2 && text.compare(end - 2, 2, "\r\n") == 0)
        return end - 2;
    if (end >= 1 && text[end - 1] == '\n')
        return end - 1;
    return end;
}

} // namespace

std::string freshened_header_text(const char* stored, const char* answer, FreshenFor reader) {
    return freshened(FreshenInput(stored, answer), reader);
}

// ---- The object cache's side ------------------------------------------------------

// A copy's file written anew: its path, the subdirectory to sync, the body
// it keeps (the old object's mapping, which the caller's reference holds in
// place), the store it was found in, and what the writing gave.
struct CopyRewrite {
    std::string path;
    std::string directory;
    const char* body = nullptr;
    size_t body_length = 0;
    bool keeps_md5 = false;
    Store* store = nullptr;
    unsigned generation = 0;
    size_t size = 0; // bytes of the new file
    char md5[MD5_TEXT_SIZE] = "0";
    const char* failed = nullptr; // the call that failed, reported under the mutex
    int error = 0;
};

namespace {

// Writes the header and the body under a name of their own beside the
// copy's file, syncs them and renames them over it, then syncs the
// directory: whenever the process or the system stops, the old file or the
// new one is there whole. False (the failure in rewrite.failed and
// rewrite.error, nothing left behind) on failure.
bool rewrite_file(CopyRewrite& rewrite, const std::string& header) {
    rewrite.size = header.size() + rewrite.body_length;
    if (rewrite.keeps_md5 &&
        !store_md5_text(header.data(), header.size(), rewrite.body, rewrite.body_length,
                        rewrite.md5))
        strcpy(rewrite.md5, "0");
    std::string temporary = rewrite.path + STORE_REWRITE_SUFFIX;
    const char* failed = nullptr;
    int error = 0;
    int fd = s_open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1)
        failed = "open";
    else if (s_write_all(fd, header.data(), header.size()) == -1 ||
             s_write_all(fd, rewrite.body, rewrite.body_length) == -1)
        failed = "write";
    else if (fsync(fd) == -1)
        failed = "fsync";
    if (failed != nullptr)
        error = errno;
    if (fd != -1 && close(fd) == -1 && failed == nullptr) {
        failed = "close";
        error = errno;
    }
    if (failed == nullptr && rename(temporary.c_str(), rewrite.path.c_str()) == -1) {
        failed = "rename";
        error = errno;
    }
    if (failed != nullptr) {
        rewrite.failed = failed;
        rewrite.error = error;
        if (fd != -1)
            unlink(temporary.c_str());
        return false;
    }
    store_sync_directory(rewrite.directory.c_str(), "revalidated");
    return true;
}

} // namespace

void CacheSection::adopt_header_unlocked(CACHEMAP* object, char* text, HEADER* parsed) {
    free(object->header_text);
    object->header_text = text;
    http_header_free(object->header);
    object->header = parsed;
    whole_copy_header_unlocked(object);
    freshness_read(parsed, object);
}

void CacheSection::aged_from_now(CACHEMAP* object, int64_t age_ms) {
    object->initial_age_ms = age_ms;
    object->response_ms = clock_ms();
}

bool CacheSection::confirm_unlocked(CACHEMAP* object, bool narrows, int64_t age) {
    if (!narrows) {
        object->flags &= ~CACHE_VALIDATE;
        // Confirmed now: as old as the answer says.
        aged_from_now(object, age);
        touch_unlocked(object, true);
        return true;
    }
    if (object->flags & CACHE_WRITING) {
        // Left to its writer; marked so that every next request asks the
        // origin again until a 304 finds it finished.
        object->flags |= CACHE_VALIDATE;
        return false;
    }
    putlog(LOG_CACHE, "debug: validated for this request only: %s", object->key);
    // Invalidated with the caller's reference left in place: the copy still
    // answers the requests that hold it, as old as the answer says.
    aged_from_now(object, age);
    object->mtime = static_cast<time_t>(object->response_ms / 1000);
    object->refcount++;
    invalidate_unlocked(object);
    return false;
}

bool CacheSection::install_rewrite_unlocked(CACHEMAP* object, const CopyRewrite& rewrite,
                                            bool written, int64_t age) {
    if (object->flags & CACHE_INVALID) {
        // Withdrawn while its file was written: its file, whichever, goes
        // with it, and the copy answers the requests that hold it as old as
        // the answer says.
        aged_from_now(object, age);
        return false;
    }
    if (object->store != rewrite.store || stores_generation != rewrite.generation ||
        !(object->flags & CACHE_DISK)) {
        // Taken off its store meanwhile (a reload): a copy in memory only
        // now, whose header is the freshened one already. The file stays,
        // like every file of an object that lost its store while held.
        return confirm_unlocked(object, false, age);
    }
    CACHEMAP* fresh = written ? cachemap_new(false) : nullptr;
    char* key = fresh != nullptr ? xstrdup(object->key) : nullptr;
    if (key == nullptr) {
        // Its file or its journal may still say the old header: the copy
        // is not kept where a restart would bring that back.
        free(fresh);
        return confirm_unlocked(object, true, age);
    }
    fresh->key = key;
    fresh->store = object->store;
    fresh->flags = CACHE_DISK | (object->flags & (CACHE_CLEAN | CACHE_FORCE));
    fresh->size = rewrite.size;
    fresh->minage = object->minage;
    fresh->maxage = object->maxage;
    fresh->maxnoexp = object->maxnoexp;
    fresh->lmfactor = object->lmfactor;
    fresh->initial_age_ms = age;
    fresh->response_ms = clock_ms();
    memcpy(fresh->md5, rewrite.md5, sizeof fresh->md5);

    // The old object leaves the table and its store, but not its file, which
    // is the new object's now; those who hold it keep it until the last
    // lets go.
    Store* store = object->store;
    table_remove(object);
    object->detached = true;
    object->store = nullptr;
    object->flags = (object->flags & ~(CACHE_DISK | CACHE_VALIDATE)) | CACHE_INVALID;
    store->bytes = (store->bytes > object->size ? store->bytes - object->size : 0) + fresh->size;
    table_append(cache_chain(key), fresh);
    // Its times on the file, and its journal line, which supersedes the old
    // object's.
    touch_unlocked(fresh, true);
    store_over_limit(fresh);
    object->mtime = fresh->mtime;
    object->response_ms = fresh->response_ms;
    object->initial_age_ms = age;
    putlog(LOG_CACHE, "debug: freshened: %s", key);
    return true;
}

bool CacheSection::revalidated(CACHEMAP* object, const HEADER* answer, char** served,
                               int64_t request_ms) {
    if (served != nullptr)
        *served = nullptr;
    // The freshened texts are made, and the copy's parsed, before the lock
    // is taken.
    char* stored = cachemap_headers(object);
    const char* received = answer != nullptr ? answer->raw : nullptr;
    std::string fresh;
    char* text = nullptr;
    HEADER* parsed = nullptr;
    bool too_long = false;
    if (stored != nullptr && received != nullptr) {
        FreshenInput input(stored, received);
        fresh = freshened(input, FRESHEN_FOR_STORE);
        std::string for_client = served != nullptr ? freshened(input, FRESHEN_FOR_ITS_CLIENT) : "";
        // Each 304 may bring fields the copy did not have: a header grown
        // beyond what this proxy takes from a server would grow with every
        // revalidation, and go to clients that refuse it. The copy goes,
        // and the request is asked again plainly.
        size_t limit = header_block_max();
        too_long = freshened_block_length(fresh) > limit ||
                   freshened_block_length(for_client) > limit;
        if (too_long) {
            putlog(LOG_WARNING, "cache: copy dropped: its header freshened by a 304 would be "
                                "longer than %zu characters: %s", limit, object->key);
        } else {
            if (served != nullptr)
                *served = xstrdup(for_client.c_str());
            if (fresh != stored && (text = xstrdup(fresh.c_str())) != nullptr &&
                (parsed = http_header_parse_response(text)) == nullptr) {
                free(text);
                text = nullptr;
            }
        }
    } else if (served != nullptr) {
        *served = stored;
        stored = nullptr;
    }
    free(stored);
    // As old as the 304 was when it came.
    int64_t age = answer != nullptr ? corrected_initial_age(answer, request_ms, clock_ms()) : 0;

    mutex_lock();
    bool narrows = answer != nullptr && answer_narrows_copy(answer, object);
    bool kept;
    if (too_long) {
        kept = confirm_unlocked(object, true, age);
    } else if (parsed == nullptr) {
        // Nothing new for the copy (or nothing it could be given): what the
        // 304 says is judged against what the copy says.
        kept = confirm_unlocked(object, narrows, age);
    } else if (!cacheable(parsed)) {
        // The 304 makes the copy one client's (private, no-store, a Vary
        // beyond the coding): no later request gets it.
        kept = confirm_unlocked(object, true, age);
    } else if (object->flags & CACHE_INVALID) {
        // Withdrawn meanwhile: the copy answers the requests that hold it,
        // as old as the answer says.
        aged_from_now(object, age);
        kept = false;
    } else if (object->freshening) {
        // Another request's 304 is being written into the copy's file: one
        // that narrows what the copy says now drops it, any other leaves it
        // to that writing.
        kept = !narrows || confirm_unlocked(object, true, age);
    } else if (object->flags & (CACHE_WRITING | CACHE_DISCARD)) {
        // The header of a copy still being written (or of a temporary one)
        // is not changed under its writer: a 304 that narrows what it says
        // makes the origin ask again, one that does not confirms it as it
        // stands.
        kept = confirm_unlocked(object, narrows, age);
    } else if (!(object->flags & CACHE_DISK) || object->store == nullptr) {
        // In memory only: the text lives beside the mapping.
        adopt_header_unlocked(object, text, parsed);
        text = nullptr;
        parsed = nullptr;
        kept = confirm_unlocked(object, false, age);
    } else if (!object->store->writable()) {
        // Its file cannot be written anew while its store's disk is full:
        // the copy keeps the header it has, as one still being written does.
        kept = confirm_unlocked(object, narrows, age);
    } else {
        // On disk: the header is the copy's at once, in memory; its file is
        // written anew without the lock, and a new object takes that file.
        // Until then the copy's time stays what its file and journal say,
        // which can only make it stale sooner.
        object->freshening = true;
        adopt_header_unlocked(object, text, parsed);
        text = nullptr;
        parsed = nullptr;
        CopyRewrite rewrite;
        char path[1024];
        unsigned number = filename(object, path, sizeof path);
        char directory[1024];
        snprintf(directory, sizeof directory, "%s/%.2x", object->store->path->c_str(), number);
        rewrite.path = path;
        rewrite.directory = directory;
        rewrite.body = object->addr + object->start;
        rewrite.body_length = object->size - object->start;
        rewrite.keeps_md5 = *object->store->md5 == 1;
        rewrite.store = object->store;
        rewrite.generation = stores_generation;
        unlock();
        bool written = rewrite_file(rewrite, fresh);
        mutex_lock();
        // A full disk is said once for its store (unless the stores were
        // rebuilt meanwhile, and the record is gone).
        if (!written && (stores_generation != rewrite.generation ||
                         !store_write_failed(rewrite.store, rewrite.error, rewrite.failed,
                                             "revalidated")))
            putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, cache: unable to write %s",
                   rewrite.failed, rewrite.error, strerror(rewrite.error), "revalidated",
                   object->key);
        object->freshening = false;
        kept = install_rewrite_unlocked(object, rewrite, written, age);
    }
    unlock();
    free(text);
    http_header_free(parsed);
    return kept;
}
