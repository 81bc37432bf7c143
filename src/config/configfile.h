// The configuration document and the operations that move it between a
// file or an http URL and the sections: config_load, config_url_load,
// config_save and config_xml_build.
//
// `document` mirrors the sections' values: a load replaces it as a whole, a
// save or the "/xml" export rewrites it from the sections first. It and
// `documentsynctime` are guarded by `documentlock`, which every operation
// here holds for its whole run; it is always taken before any section lock
// and never by code that holds a section lock.
//
// A load reads and parses the whole document before anything changes:
// a file or body of more than 8 MiB, one that cannot be read, one that XML
// 1.0 or config/xml_document.h refuses (truncated, wrongly nested, not
// UTF-8, two roots, a DOCTYPE, text beside elements, ...) or whose root is
// not "kestrivan" or carries an attribute applies nothing, and the current
// document and every section stay as they were; the reason is given in
// words, with its line and column. After a load the memory of what it
// replaced, or of a document refused, goes back to the system at once
// (memory_return_free). A parsed document is then applied all or
// nothing: every section that has an element is read first, and one fault
// anywhere leaves every section and the current document as they were. The
// faults: an element under the root that names no section of this instance
// (the section of a plug-in that is not loaded among them), a section
// written twice, entries that would make the sections hold more than
// CONFIG_FIELDS_MAX field values (config_document_weigh; then no section is
// read at all), whatever Section::prepare_load refuses (a malformed value,
// an element its section does not define, ...) or a section's rules
// refuse, and a document that a save would write larger than
// XML_DOCUMENT_MAX (config_written_size: every entry is written with all
// the fields of its subsection, so a short document can be written several
// times its size; no load, start-up or slave would take that file). A
// section without an element keeps its values. Every fault is
// logged naming the origin, line, section and element, and added to
// `errors` when given (faults of one kind beyond the tenth are counted in
// one line); the names of the sections applied go to `loaded`. A load that
// is applied tells the sections' notices (config_notices_tell), in the log
// and in `errors`.
//
// At start-up (mode CONFIG_LOAD_STARTUP) a configuration file that cannot be
// loaded, or any fault, stops the program through the fatal-error sequence
// instead, the faults written to standard error too: the proxy never serves
// with half a configuration. Any later load
// (the web interface, a URL, synchronisation) leaves a running daemon
// running.
#pragma once

#include <pthread.h>
#include <time.h>

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "config/config_lists.h"

struct SectionLoad;

// Load modes, handed to Section::load: how entries already present are
// treated.
enum {
    CONFIG_LOAD_APPEND = 0,  // the file's entries are added after them
    CONFIG_LOAD_REPLACE = 1, // they are replaced, subsection by subsection
    CONFIG_LOAD_STARTUP = 3, // replaced, and any fault stops the program
};

extern tinyxml2::XMLDocument* document; // NULL until the first load or save
extern pthread_mutex_t documentlock;
extern time_t documentsynctime; // last change; Last-Modified of "/xml"

// Loads the configuration file at `path` (or, when the path splits at ':'
// into two or more non-empty pieces, the http URL) and applies it.
// Returns 1 when the document was applied, 0 when nothing was (the faults
// named in the log and in `errors`). A successful file load on an instance
// that is not a slave stamps documentsynctime.
int config_load(int mode, std::string path, StringList* errors = nullptr,
                StringList* loaded = nullptr);

// Fetches the document from an http URL with the internal HTTP client and
// applies it like a file; a URL of more than 255 characters or one that does
// not parse (which at start-up stops the program), no response, a status
// other than 200 or a body that does not parse apply nothing. Same result as
// config_load; documentsynctime is not changed. A password in the URL's
// user part is never logged.
int config_url_load(std::string url, int mode, StringList* errors = nullptr,
                    StringList* loaded = nullptr);

// A configuration path as logs and pages may show it: a password in a URL's
// user part becomes "***"; any other text comes back as it is.
std::string config_url_shown(const std::string& url);

// Parses a configuration document's bytes (config/xml_document.h): it must
// be an XML document that kestrivan reads, of at most XML_DOCUMENT_MAX
// bytes, whose root element is "kestrivan" without attributes. The new
// document (the caller owns it), or NULL with *reason in words ("line L,
// column C: ...").
tinyxml2::XMLDocument* config_document_parse(const char* data, size_t size, std::string* reason);

// Checks the sections of a parsed configuration document read from
// `origin` ("file <path>", "URL <url>", ...): every element under the root
// must name a section of this instance, and only once. Reports (log and
// `errors`) each that does not, naming it and its line, and returns how
// many. A section for which `taken` (when given) is false is none of this
// load's business: an element of such a section that names no section here,
// or repeats one, is removed from the document instead, so that a document
// saved later does not hold it.
int config_document_check(tinyxml2::XMLDocument* parsed, const std::string& origin,
                          StringList* errors,
                          const std::function<bool(const std::string&)>& taken = nullptr);

// The most field values all sections may hold together. An entry holds
// every field of its subsection whether the document writes it or not, so
// an entry written as "<allow/>" takes a thousand times its bytes in
// memory; an 8 MiB document of saved entries (every field written, at
// least 24 bytes each) holds fewer than this.
constexpr uint64_t CONFIG_FIELDS_MAX = 500000;

// Refuses a parsed document whose entries would make the sections hold
// more than CONFIG_FIELDS_MAX field values once it is loaded in `mode`,
// counting what the sections keep (the sections the document lacks or that
// `taken`, when given, leaves out, and in CONFIG_LOAD_APPEND the entries
// already there). Reports it (log and `errors`) with the line of the entry
// at which the bound is passed, and returns 1; 0 when the document fits.
// Refuses the same way (log and `errors`, 1) a document whose entries alone,
// every value empty, a save would write larger than XML_DOCUMENT_MAX
// (config_written_size_least), naming that size. Reads the document's
// elements only, so the load that would hold too much never makes a copy
// of it.
int config_document_weigh(tinyxml2::XMLDocument* parsed, int mode, const std::string& origin,
                          StringList* errors,
                          const std::function<bool(const std::string&)>& taken = nullptr);

// Refuses a document that, once the sections read from it (`staged`, by
// Section::prepare_load in `mode`) are in force, a save would write larger
// than XML_DOCUMENT_MAX (config_written_size). Reports it (log and
// `errors`) with the size it would be written in, and returns 1; 0 when it
// fits. The form is counted as it is printed, never kept.
int config_document_measure(const tinyxml2::XMLDocument& parsed,
                            const std::vector<SectionLoad>& staged, int mode,
                            const std::string& origin, StringList* errors);

// Tells what the sections just loaded say of their values in force
// (Section::notices: a setting that does not do what it seems to, such as
// an access rule that leaves the web interface without a login): each at
// LOG_WARNING as "configuration <origin>: <notice>", and added to `told`
// when given.
void config_notices_tell(const std::vector<SectionLoad>& applied, const std::string& origin,
                         StringList* told);

// Rebuilds the document from the sections and writes it to `path` through a
// temporary file renamed over it, so a failed write leaves the old file
// intact; every value is written whole (xml_document_print). A document
// that config_document_parse would refuse (one printed larger than
// XML_DOCUMENT_MAX) is not written, since no load would take the file. 1
// when written, 0 when not (logged, and why in *why when given).
int config_save(const std::string& path, std::string* why = nullptr);

// Rebuilds the document from the current values of every section (an empty
// document with the root "kestrivan" is made when there is none). The
// caller holds documentlock.
void config_xml_build();
