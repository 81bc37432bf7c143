// HEADER: one parsed HTTP (or ICAP) request or response header, with the
// fields the proxy acts on and the list of every header line as received;
// the parsers that make it from received text and the small helpers around
// it. Writing a HEADER back as text is header_io.h.
//
// Ownership: whoever makes a HEADER frees it with http_header_free. Every
// char* field is a separately allocated string owned by the record (NULL
// when absent). A HEADER belongs to one thread; nothing here locks except
// conditional_header, which reads the cached object's time through the
// cache section.
//
// What the parsers refuse, and the status the request parser reports for
// it (the caller answers the client with that status and closes):
//   400  an empty text; a bare CR (one that is not the CR of a line's CR
//        LF) anywhere in the header, the request line included, logged as
//        such; a request line without method or target, with more than
//        three words, a method over HEADER_METHOD_MAX characters, or a
//        version word that is not "HTTP/", a digit, "." and a digit ("HTTP"
//        in any case); a proxy-form target without a usable scheme, with an
//        empty or invalid host, a port outside 1-65535, or a user name or
//        password over URL_CREDENTIAL_MAX characters (after decoding) or
//        decoding to a zero byte; a header line without ':'; a header name
//        that is not a token (empty, a blank in it or before its ':', any
//        other byte a name may not hold); a control byte other than the tab
//        anywhere in a header line (a bare CR, DEL; bytes of 0x80 and above
//        pass); a folded (continued) header line; more than one Host header
//        or an invalid one; more than one Proxy-Authorization line (the
//        field is no list: which credentials count would be a guess);
//        Content-Length values that are not decimal digits, overflow, or
//        disagree, or an empty one (an empty or blank line, an empty
//        element of a list of lengths); a Transfer-Encoding in an HTTP/1.0
//        request, one whose last coding is not chunked, or one naming
//        chunked twice
//   414  a request target over HEADER_TARGET_MAX characters; logged with
//        the limit
//   431  a header line over HEADER_LINE_MAX characters (the most a header
//        block may be set to hold: header_io.h HEADER_BLOCK_MAX_MOST);
//        logged with the limit
//   501  a Transfer-Encoding that names other codings before chunked
//   505  a version word of a major version other than 1 ("HTTP/2.0",
//        "HTTP/9.9"); a request line without version word is HTTP/1.0, and
//        a later 1.x ("HTTP/1.2") is read as HTTP/1.1
// Each of these is a line that the next party could read otherwise than
// this proxy does; none of them is dropped or mended and sent on.
// Responses are held to the same framing rules and the same bare CR rule
// (a failing one gives NULL, which the caller answers as a bad response),
// but a folded line is joined to the line before it with one blank, blanks
// between a name and its ':' are dropped (the name is read, kept and
// written without them, RFC 9112 5.1), a line without ':' or whose name is
// not a token is ignored, and header lines have no length limit of their
// own. A line with nothing after its ':' is ignored in both, but for the
// framing fields and Host: their line counts as a line with a blank value
// does (an empty Content-Length is no length, an empty Transfer-Encoding
// names no chunked coding, an empty second Host line is a second one).
//
// Repeated lines (RFC 9110, 5.3). The lines of a list-valued field are one
// list, in order: Content-Encoding, Accept-Encoding, Cache-Control, Via and
// X-Forwarded-For gather the elements of every line into their field,
// joined with ", ", and are written on as that one line; Transfer-Encoding
// and Content-Length are read across all their lines for the framing; a
// "close" in any Connection (Proxy-Connection) line closes. Challenges
// (WWW-Authenticate, Proxy-Authenticate) go on one line each, as they
// came, because a client reads one challenge per line; their field holds
// the last one (the one this proxy answers a parent with). Every other
// line not named below goes on as it came, in order.
// The other fields of the record take a single value (Content-Type,
// Location, Expires, Last-Modified, If-Modified-Since, Authorization,
// Proxy-Authorization, Referer, User-Agent, Range, Encapsulated): a
// repeated one holds its last line's value, and only that value is ever
// written on (their lines never are), so the checks, the cache, the ICAP
// server and the next party all read the same one. A response's
// Content-Type is read as a browser reads it (http/content_type.h): its
// lines and the commas in them make one list, in which the last element
// that names a type counts ("text/plain, text/html" is text/html,
// "application/x-msdownload" then "*/*" the former); that element (with a
// charset it kept) is the field, and the one value written on. When no
// element names a type the last line's value stays. More than one Host
// line is refused; X-Cache keeps its first value, later lines go on as
// they came. In a request, Location, Expires, Last-Modified and X-Cache are
// the client's word to the origin: their fields are read all the same, and
// every line of them goes on as it came. A request's If-Modified-Since
// given on more than one line is no condition (RFC 9110 13.1.3): its field
// stays empty and its lines go on as they came.
//
// A line's name is read one way by everyone: the parsers' reading (blanks
// before the ':' removed, folded lines joined) is what HTTP_HEADER::name
// holds, and header_text_lines gives readers of the text as received (a
// stored copy, a log) the same names.
#pragma once

#include <stddef.h>
#include <time.h>

#include <string>
#include <string_view>
#include <vector>

struct CACHEMAP;

// One header line.
struct HTTP_HEADER {
    // 1: the serialiser writes the line back as received; 0: the line belongs
    // to a field of the HEADER and is written from that field, or not at all.
    int passthrough;
    std::string name;  // the text before the ':' (case kept), blanks around it removed
    std::string value; // the text after the ':', blanks around it removed
};

// A message's header lines, in order: one block for all of them, where a
// list took an allocation per line (a response brings a dozen or so).
using HeaderLines = std::vector<HTTP_HEADER>;

// Kinds of message (HEADER::type).
enum {
    REQUEST_CONNECT = 0,
    RESPONSE_HTTP = 1,
    REQUEST_PROXY = 2,
    REQUEST_TRANSPARENT = 3,
    REQUEST_ICAP = 4,
};

// HEADER::version
enum {
    HTTP_VERSION_09 = 0, // a reply without status line
    HTTP_VERSION_10 = 1, // anything but HTTP/1.1
    HTTP_VERSION_11 = 2,
};

// HEADER::flags
enum {
    HEADER_FILTERED = 0x1,     // write filtered_lines instead of lines
    HEADER_HAS_LENGTH = 0x2,   // content_length is valid
    HEADER_DEFAULT_PORT = 0x4, // the request URL named no port
    HEADER_EMPTY_PATH = 0x8,   // an absolute request URL with no path at all
                               // ("http://host:port"), or the target "*" of an
                               // OPTIONS in origin form; `path` is "/"
};

// Limits of received text, in characters.
enum {
    HEADER_METHOD_MAX = 23,
    // Single-sign-on redirects, signed storage URLs and search pages run to
    // several kilobytes; RFC 9112 3 asks for at least 8,000 octets. Every
    // record a URL goes to (cache keys and the journal, the logs, the
    // interface's pages, ICP) takes a URL made from a target this long.
    HEADER_TARGET_MAX = 8192,
    HEADER_VERSION_MAX = 9,
    // One request header line, without its line end: any line the largest
    // header block holds (header_io.h HEADER_BLOCK_MAX_MOST), so that real
    // cookies of tens of kilobytes pass; a line is never cut or copied to a
    // fixed area. The reader has held the block to its own limit before.
    HEADER_LINE_MAX = 1048576,
    HEADER_STATUS_LINE_MAX = 255,    // a response's first line with its LF
};

// Header lines a parsed message is given room for at once (more still fit).
// Twelve lines stay within the allocator's per-thread cache
// (ALLOCATOR_THREAD_CACHE_MAX, core/mem.h); room for sixteen did not, and
// made requests slower than an allocation per line had.
constexpr size_t HEADER_LINES_EXPECTED = 12;

struct HEADER {
    char* raw = nullptr;  // text as received up to and including the empty line
    char* url = nullptr;  // "<scheme>://<host>:<port><path>" (header_complete)
    int type = 0;
    int version = 0;
    int port = 0;
    int status = -1;
    size_t content_length = 0; // valid while HEADER_HAS_LENGTH is set
    int chunked = 0;
    int keep_alive = -1;       // Connection: 1 keep-alive, 0 close, -1 absent
    int proxy_keep_alive = -1; // Proxy-Connection: the same
    char* user = nullptr;      // URL user part, decoded
    char* password = nullptr;  // "" when the user part had none
    char* method = nullptr;
    char* scheme = nullptr;
    char* host = nullptr;
    char* path = nullptr;
    char* referer = nullptr;
    char* user_agent = nullptr;
    char* location = nullptr;
    char* content_type = nullptr;
    char* content_encoding = nullptr;
    char* accept_encoding = nullptr;
    char* www_authenticate = nullptr;
    char* authorization = nullptr;
    char* range = nullptr;
    char* proxy_authenticate = nullptr;
    char* proxy_authorization = nullptr;
    char* host_header = nullptr;
    char* mime_type = nullptr; // content_type without its parameters
    char* cache_control = nullptr;
    char* expires = nullptr;
    char* if_modified_since = nullptr;
    char* last_modified = nullptr;
    char* warning = nullptr; // set for cache hits; never parsed
    char* age = nullptr;     // set for cache hits; never parsed
    char* x_cache = nullptr;
    char* x_forwarded_for = nullptr;
    char* via = nullptr;
    char* encapsulated = nullptr;
    HeaderLines lines;          // every parsed line, in order
    HeaderLines filtered_lines; // used while HEADER_FILTERED is set
    unsigned flags = 0;
    // A response whose Content-Type names no type a browser takes, and
    // whose body was sniffed (http/body_sniff.h): the type the body reads
    // as, with the received parameters (text/mime_sniff.h), and its essence.
    // What the checks and the log judge (response_judged_type); never
    // written on. Empty: not sniffed.
    std::string sniffed_type;
    std::string sniffed_mime_type;
};

// New empty record: strings NULL, status -1, keep_alive and
// proxy_keep_alive -1, everything else 0 or empty.
HEADER* header_new();

// Frees the strings, both lists and the record; NULL is ignored.
void http_header_free(HEADER* header);

// Deep copy: strings, numbers, flags and both line lists.
HEADER* http_header_dup(const HEADER* header);

// Characters up to and including the LF that ends the first empty line (two
// LFs with only CRs between them); the count so far when a NUL or `max`
// characters come first; 0 for max 0 or an empty text. (unsigned)-1: no
// limit.
int header_length(const char* text, unsigned max);

// RESPONSE_HTTP when the first min(len, 5) characters are "HTTP/" ignoring
// case, else REQUEST_TRANSPARENT.
int header_type(const char* text, unsigned len);

// Replaces `url` by "<scheme>://<host>:<port><path>" (never cut).
void header_complete(HEADER* header);

// Parses the header lines of text (its first line is skipped) into the
// record, by the rules of the record's type (requests or responses, see
// above). Returns 0, or the status of a refusal (400, 431, 501; a response
// that breaks the framing rules gives 502). A refused text may leave some
// fields set; callers free the record.
int http_header_list_parse(HEADER* header, const char* text);

// Whether `length` bytes at `text` hold a bare CR: one that is not the CR
// of a line's CR LF (RFC 9112 2.2). Both parsers refuse a header holding
// one anywhere; the header reader ends a block at the first line that
// holds one, as nothing after it can make the block acceptable.
bool holds_bare_cr(const char* text, size_t length);
// The first bare CR among them, or NULL.
const char* first_bare_cr(const char* text, size_t length);

// The words of a request line (`length` bytes, without its line end) as
// the request parser reads them: split at runs of blanks and tabs, every
// other byte part of a word. At most `most` of them go into `words`, as
// views into `line`; returns how many did.
size_t request_line_words(const char* line, size_t length, std::string_view* words,
                          size_t most);

// Parses a request header. NULL when refused; then `refusal` (when not
// NULL) receives the status to answer with (400, 414, 431, 501 or 505) and
// "security: malformatted request header" is logged at LOG_ERROR.
HEADER* http_header_parse_request(const char* text);
HEADER* http_header_parse_request(const char* text, int* refusal);

// Parses a response header; NULL when it cannot be used (no LF, a first line
// of HEADER_STATUS_LINE_MAX characters or more, a status code that is not
// three digits or lies outside 100-599, a bare CR anywhere in the header -
// the status line, a folded line or a line that is skipped included -,
// broken framing). A first line that is not a status line makes a reply
// without status line: version 0, status 200, raw "HTTP/1.1 200 OK\r\n\r\n",
// no lines (the caller hands the text back to the body).
HEADER* http_header_parse_response(const char* text);

// What header_text_lines shows of one piece of a header text: [begin,
// end), line ends included, and the field name the parsers read there
// (empty for the rest after the lines and for a line that has no name, as
// a request or status line has none).
using header_line_visit_t = void (*)(const char* begin, const char* end, std::string_view name,
                                     void* argument);

// Walks a header text as received, the way the response parser reads it,
// for whoever decides about its lines by name without parsing it (what a
// stored copy keeps, what a log line shows): every byte is visited once, in
// order - the start line, each header line with the lines folded into it,
// then the rest (the empty line and anything after). A name decided on
// here is the name the parsed message and the next party carry.
void header_text_lines(const char* text, header_line_visit_t visit, void* argument);

// An OPTIONS request about the server as a whole: an absolute URL without
// path, or "OPTIONS *" in origin form (a transparent request, whose server
// is its Host), sent on by the last proxy as "OPTIONS *" (RFC 9112, 3.2.4)
// and to a parent proxy as the URL without path.
bool header_asks_whole_server(const HEADER* request);

// The lines the serialiser writes for the header: filtered_lines once a
// header filter has run (HEADER_FILTERED), else lines.
HeaderLines& header_written_lines(HEADER* header);
const HeaderLines& header_written_lines(const HEADER* header);

// Stops every line of `lines` named `name` (case aside) from being written
// on (passthrough 0); the lines stay in the list.
void header_lines_withhold(HeaderLines& lines, const char* name);

// Makes the request conditional on a cached copy: if_modified_since becomes
// the object's stored time (read through the cache section) in the HTTP date
// form "%a, %d %b %Y %H:%M:%S GMT" of UTC.
void conditional_header(HEADER* request, CACHEMAP* object);

// The same with the stored time given.
void header_set_if_modified_since(HEADER* request, time_t stored_time);
