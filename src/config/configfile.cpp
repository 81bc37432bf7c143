#include "config/configfile.h"

#include <stdio.h>
#include <string.h>

#include <functional>
#include <map>
#include <vector>

#include "config/section.h"
#include "config/written_size.h"
#include "config/xml_document.h"
#include "core/daemon.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/loggable.h"
#include "core/mem.h"
#include "core/misc.h"
#include "http/http_client.h"
#include "http/url.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

XMLDocument* document = nullptr;
pthread_mutex_t documentlock = PTHREAD_MUTEX_INITIALIZER;
time_t documentsynctime = 0;

namespace {

void report(StringList* errors, const std::string& message) {
    putlog(LOG_ERROR, "%s", message.c_str());
    if (errors != nullptr)
        errors->push_back(message);
}

// The most faults of one kind reported one by one; the others are counted
// in one line. A document of a million unknown elements would otherwise
// bury the log, the load page and standard error.
constexpr size_t REPORTED_MAX = 10;

// Reports that the document of `origin` is refused, and why.
void refused(StringList* errors, const std::string& origin, const std::string& reason) {
    report(errors, "configuration " + origin + " cannot be loaded: " + reason);
}

// At start-up the faults also go where the operator who started the daemon
// looks (a detached daemon's launcher copies it until the daemon is up),
// written as the log writes values (core/loggable.h): a value quoted in a
// fault may hold a line end, a carriage return or a terminal control, which
// would forge or hide a line on the terminal.
void tell_operator(const StringList& faults) {
    for (const std::string& fault : faults) {
        std::string shown = loggable(fault);
        fwrite(shown.data(), 1, shown.size(), stderr);
        fputc('\n', stderr);
    }
    fflush(stderr);
}

// Applies a parsed configuration document to every section, all of it or
// nothing, and makes it the current document. The caller holds
// documentlock.
int apply(XMLDocument* parsed, int mode, const std::string& origin, StringList* errors,
          StringList* loaded) {
    StringList found; // at start-up, for standard error
    if (errors == nullptr)
        errors = &found;
    int faults = config_document_check(parsed, origin, errors);
    // Entries beyond the bound are not even read into copies.
    const int oversized = config_document_weigh(parsed, mode, origin, errors);
    faults += oversized;
    std::vector<SectionLoad> staged;
    for (const auto& entry : Section::map) {
        if (oversized != 0 ||
            parsed->RootElement()->FirstChildElement(entry.first.c_str()) == nullptr)
            continue; // a section the document lacks keeps what it has
        try {
            staged.push_back(entry.second->prepare_load(parsed, mode, origin));
        } catch (const ConfigError& flaw) {
            // Logged where it was found; the other sections are still read,
            // so that one load names every section at fault.
            ++faults;
            errors->push_back(flaw.what());
        }
    }
    if (faults == 0)
        faults += config_document_measure(*parsed, staged, mode, origin, errors);
    if (faults == 0) {
        try {
            commit_loads(staged);
        } catch (const ConfigError& refused) {
            ++faults;
            errors->push_back(refused.what());
        }
    }
    if (faults != 0) {
        if (mode == CONFIG_LOAD_STARTUP) {
            tell_operator(*errors);
            pthread_mutex_unlock(&documentlock);
            fatal_error("src/section", 402, "error_log", 0);
        }
        putlog(LOG_ERROR, "configuration %s is not loaded: every section keeps its values",
               origin.c_str());
        delete parsed;
        return 0;
    }
    if (loaded != nullptr)
        for (const SectionLoad& section : staged)
            loaded->push_back(section.section->name);
    config_notices_tell(staged, origin, errors);
    delete document;
    document = parsed;
    return 1;
}

// A path that splits at ':' into two or more non-empty pieces is a URL.
bool is_url(const std::string& path) {
    char** pieces = string_break(path.c_str(), ':');
    bool url = array_length(pieces) >= 2;
    array_free(pieces);
    return url;
}

} // namespace

int config_document_measure(const XMLDocument& parsed, const std::vector<SectionLoad>& staged,
                            int mode, const std::string& origin, StringList* errors) {
    const uint64_t written = config_written_size(parsed, staged);
    if (written <= XML_DOCUMENT_MAX)
        return 0;
    refused(errors, origin,
            std::string("as it would be saved (every entry written with all the fields of its "
                        "subsection") +
                (mode == CONFIG_LOAD_APPEND ? ", after the entries already there" : "") +
                "), the document is " + std::to_string(written) + " bytes, " +
                xml_document_too_large());
    return 1;
}

void config_notices_tell(const std::vector<SectionLoad>& applied, const std::string& origin,
                         StringList* told) {
    for (const SectionLoad& section : applied)
        for (const std::string& notice : section.section->notices()) {
            const std::string line = "configuration " + origin + ": " + notice;
            putlog(LOG_WARNING, "%s", line.c_str());
            if (told != nullptr)
                told->push_back(line);
        }
}

std::string config_url_shown(const std::string& url) {
    return url_password_hidden(url);
}

int config_document_check(XMLDocument* parsed, const std::string& origin, StringList* errors,
                          const std::function<bool(const std::string&)>& taken) {
    XMLElement* root = parsed->RootElement();
    std::map<std::string, std::vector<int>> lines;
    int faults = 0;
    size_t unknown = 0;
    XMLElement* next = nullptr;
    for (XMLElement* child = root->FirstChildElement(); child != nullptr; child = next) {
        next = child->NextSiblingElement();
        const std::string name = child->Name();
        bool known = Section::map.count(name) != 0;
        bool repeated = known && !lines[name].empty();
        if (known)
            lines[name].push_back(child->GetLineNum());
        if (taken && !taken(name)) {
            // Not this load's to judge; what a later save would write as it
            // stands (an element of a section this instance lacks, a second
            // element of one) must not be there to refuse the saved file.
            if (!known || repeated)
                root->DeleteChild(child);
            continue;
        }
        if (!known) {
            ++faults;
            if (++unknown <= REPORTED_MAX)
                report(errors, "configuration " + origin + ", line " +
                                   std::to_string(child->GetLineNum()) + ": unknown section " +
                                   xml_name_shown(name) +
                                   "; no section of that name is defined here (the section of "
                                   "a plug-in needs the plug-in loaded)");
        }
    }
    if (unknown > REPORTED_MAX)
        report(errors, "configuration " + origin + ": " +
                           std::to_string(unknown - REPORTED_MAX) + " more unknown sections");
    // Every section reads the first element of its name; the others would
    // be lost without a word.
    for (const auto& section : lines) {
        if (section.second.size() < 2 || (taken && !taken(section.first)))
            continue;
        ++faults;
        std::string at;
        for (size_t i = 0; i < section.second.size() && i < REPORTED_MAX; ++i)
            at += (i > 0 ? ", " : "") + std::to_string(section.second[i]);
        if (section.second.size() > REPORTED_MAX)
            at += ", ...";
        report(errors, "configuration " + origin + ": section " + section.first + " is written " +
                           std::to_string(section.second.size()) + " times (lines " + at +
                           "); a section is written once");
    }
    return faults;
}

int config_document_weigh(XMLDocument* parsed, int mode, const std::string& origin,
                          StringList* errors,
                          const std::function<bool(const std::string&)>& taken) {
    const XMLElement* root = parsed->RootElement();
    // What the sections keep: every field of a section the document does
    // not load, and the entries an appending load adds to.
    uint64_t held = 0;
    std::vector<std::pair<const Section*, const XMLElement*>> loaded;
    for (const auto& entry : Section::map) {
        const XMLElement* own = nullptr;
        if (!taken || taken(entry.first))
            own = root->FirstChildElement(entry.first.c_str());
        if (own == nullptr || mode == CONFIG_LOAD_APPEND)
            held += entry.second->fields_held();
        else
            held += entry.second->globals.size();
        if (own != nullptr)
            loaded.emplace_back(entry.second, own);
    }
    const XMLElement* passed = nullptr; // the entry at which the bound is passed
    for (const auto& section : loaded) {
        for (const XMLElement* child = section.second->FirstChildElement();
             child != nullptr && passed == nullptr; child = child->NextSiblingElement()) {
            held += section.first->entry_fields(*child);
            if (held > CONFIG_FIELDS_MAX)
                passed = child;
        }
    }
    if (held <= CONFIG_FIELDS_MAX) {
        // The document's entries alone, every value empty, may already be
        // written larger than a document may be: then nothing is read.
        const uint64_t least = config_written_size_least(*parsed, taken);
        if (least <= XML_DOCUMENT_MAX)
            return 0;
        refused(errors, origin,
                "as it would be saved (every entry written with all the fields of its "
                "subsection), the document is at least " +
                    std::to_string(least) + " bytes, " + xml_document_too_large());
        return 1;
    }
    report(errors, "configuration " + origin +
                       (passed != nullptr ? ", line " + std::to_string(passed->GetLineNum())
                                          : std::string()) +
                       ": the entries would hold more than " + std::to_string(CONFIG_FIELDS_MAX) +
                       " field values, the most a configuration may hold (every entry holds all "
                       "the fields of its subsection, written or not" +
                       (mode == CONFIG_LOAD_APPEND ? "; an added document counts with the "
                                                     "entries already there)"
                                                   : ")"));
    return 1;
}

XMLDocument* config_document_parse(const char* data, size_t size, std::string* reason) {
    auto* parsed = new XMLDocument();
    if (!xml_document_parse(data, size, parsed, reason)) {
        delete parsed;
        return nullptr;
    }
    const XMLElement* root = parsed->RootElement();
    const std::string line = "line " + std::to_string(root->GetLineNum()) + ": ";
    if (strcmp(root->Name(), "kestrivan") != 0)
        *reason = line + "its root element is " + xml_name_shown(root->Name()) + ", not kestrivan";
    else if (const tinyxml2::XMLAttribute* attribute = root->FirstAttribute())
        *reason = line + "the root element kestrivan has an attribute " +
                  xml_name_shown(attribute->Name()) + "; it takes none";
    else
        return parsed;
    delete parsed;
    return nullptr;
}

int config_load(int mode, std::string path, StringList* errors, StringList* loaded) {
    if (is_url(path))
        return config_url_load(path, mode, errors, loaded);

    const std::string origin = "file " + path;
    StringList found; // at start-up, for standard error
    if (errors == nullptr)
        errors = &found;
    std::string bytes, reason;
    XMLDocument* parsed = nullptr;
    if (!xml_file_read(path, &bytes, &reason))
        reason = "the file " + reason;
    else
        parsed = config_document_parse(bytes.data(), bytes.size(), &reason);
    std::string().swap(bytes);
    if (parsed == nullptr) {
        refused(errors, origin, reason);
        if (mode == CONFIG_LOAD_STARTUP) {
            tell_operator(*errors);
            fatal_error("src/main", 1184, "config_load", 0);
        }
        memory_return_free(nullptr);
        return 0;
    }
    pthread_mutex_lock(&documentlock);
    int result = apply(parsed, mode, origin, errors, loaded);
    if (result != 0 && !slave)
        documentsynctime = time(nullptr);
    pthread_mutex_unlock(&documentlock);
    memory_return_free(nullptr);
    return result;
}

int config_url_load(std::string url, int mode, StringList* errors, StringList* loaded) {
    std::string shown = config_url_shown(url);
    StringList found; // at start-up, for standard error
    if (errors == nullptr)
        errors = &found;
    // A longer URL would be cut and name another document.
    if (url.size() > 255) {
        report(errors, "configuration URL " + shown.substr(0, 255) + "... is longer than 255 characters");
        if (mode == CONFIG_LOAD_STARTUP) {
            tell_operator(*errors);
            fatal_error("src/main", 1211, "config_url_load", 0);
        }
        return 0;
    }
    // A URL that does not parse names no document at all: at start-up the
    // proxy must not go on with its built-in defaults as if it had loaded one.
    // Only http and https are fetched; "file:x" is as little a document as
    // a URL that does not parse.
    URL* parsed_url = url_parse(url.c_str());
    bool fetchable = parsed_url != nullptr && (strcmp(parsed_url->scheme, "http") == 0 ||
                                               strcmp(parsed_url->scheme, "https") == 0);
    url_free(parsed_url);
    if (!fetchable) {
        report(errors, "configuration URL " + shown + " is not a valid http URL");
        if (mode == CONFIG_LOAD_STARTUP) {
            tell_operator(*errors);
            fatal_error("src/main", 1211, "config_url_load", 0);
        }
        return 0;
    }
    int status = 0;
    Filebuf* body = nullptr;
    bool too_large = false;
    std::string reason;
    if (!http_fetch_document(url, &status, &body, XML_DOCUMENT_MAX, &too_large)) {
        if (!too_large) {
            report(errors, "configuration URL " + shown + ": no response");
            return 0;
        }
        reason = "the document is " + xml_document_too_large();
    }
    if (reason.empty() && (status != 200 || body == nullptr)) {
        report(errors, "configuration URL " + shown + ": the server answered with status " +
                           std::to_string(status));
        delete body;
        return 0;
    }
    XMLDocument* parsed = nullptr;
    if (reason.empty())
        parsed = config_document_parse(body->data != nullptr ? body->data : "", body->size,
                                       &reason);
    delete body;
    if (parsed == nullptr) {
        // The document came and is none that can be honoured: at start-up
        // the proxy must not go on as if it had loaded it.
        refused(errors, "URL " + shown, reason);
        if (mode == CONFIG_LOAD_STARTUP) {
            tell_operator(*errors);
            fatal_error("src/main", 1211, "config_url_load", 0);
        }
        memory_return_free(nullptr);
        return 0;
    }
    pthread_mutex_lock(&documentlock);
    int result = apply(parsed, mode, "URL " + shown, errors, loaded);
    pthread_mutex_unlock(&documentlock);
    memory_return_free(nullptr);
    return result;
}

void config_xml_build() {
    if (document == nullptr || document->RootElement() == nullptr) {
        delete document;
        document = new XMLDocument();
        document->InsertEndChild(document->NewDeclaration());
        document->InsertEndChild(document->NewElement("kestrivan"));
    }
    for (const auto& entry : Section::map)
        entry.second->save(document);
}

int config_save(const std::string& path, std::string* why) {
    Filebuf text;
    pthread_mutex_lock(&documentlock);
    config_xml_build();
    xml_document_print(*document, &text);
    pthread_mutex_unlock(&documentlock);

    // A file no load takes must not replace one that loads: start-up would
    // stop on it, and slaves refuse it (entries added up by loads that
    // append can print more than a document may have).
    std::string reason;
    delete config_document_parse(text.data != nullptr ? text.data : "", text.size, &reason);
    if (!reason.empty()) {
        reason = "it would not load again: " + reason;
        putlog(LOG_ERROR, "configuration file %s is not written: %s", path.c_str(),
               reason.c_str());
    } else if (text.Save(path.c_str()) == -1) {
        reason = "writing it failed; see the error log";
        putlog(LOG_ERROR, "configuration file %s could not be written", path.c_str());
    }
    if (why != nullptr)
        *why = reason;
    return reason.empty() ? 1 : 0;
}
