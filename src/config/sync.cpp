#include "config/sync.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include <tinyxml2.h>

#include "config/configfile.h"
#include "config/section.h"
#include "config/xml_document.h"
#include "core/daemon.h"
#include "core/filebuf.h"
#include "core/http_date.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "http/header.h"
#include "http/http_client.h"
#include "http/url.h"
#include "iface/interface.h"
#include "net/network_section.h"

namespace {

const char* const HTTP_DATE = "%a, %d %b %Y %T GMT";

// A comma-separated list of section names from -S or -E; NULL when empty.
char** section_names(const char* list) {
    return list[0] != '\0' ? string_break(list, ',') : nullptr;
}

bool names_section(char** names, const std::string& section) {
    if (names == nullptr)
        return false;
    for (char** name = names; *name != nullptr; ++name)
        if (**name != '\0' && strcasecmp(*name, section.c_str()) == 0)
            return true;
    return false;
}

// Whether the section takes part in synchronisation: named by -S (or -S
// empty) and not named by -E, which wins.
bool synchronised(char** wanted, char** unwanted, const std::string& section) {
    if (names_section(unwanted, section))
        return false;
    return wanted == nullptr || names_section(wanted, section);
}

void failure_end(HTTPRESPONSE* response, URL* url) {
    httpresponse_free(response);
    url_free(url);
    putlog(LOG_ERROR, "sync: failed to syncronize with master");
}

// Whether the network section staged from the master's document leaves
// this instance a listener it can open at its next start, which opens the
// listeners of the file this pass writes; false says why in *why. Every
// enabled listener must be one that can be opened here (a slave on the
// master's own host finds the master's taken), and there must be one at all
// unless -L gives this instance its own.
bool master_listeners_usable(const SectionLoad& network, std::string* why) {
    std::string refused;
    if (!network.items.empty() &&
        !NetworkSection::listeners_possible(network.items[0], &refused)) {
        *why = "the master's listeners cannot be opened here: " + refused;
        return false;
    }
    if (listenip[0] != '\0' ||
        (!network.items.empty() && NetworkSection::listeners_enabled(network.items[0]) > 0))
        return true;
    *why = "the master's document switches every listener off, and this instance has no "
           "listener of its own (-L): it could not start again from it";
    return false;
}

// Puts the synchronised sections of the master's document in force, all of
// them or none: every section is read first, and the whole document is
// refused when one value is malformed, an element is unknown (a section or
// a field this instance does not define), the master's listeners would
// leave this instance none it can open, or a section refuses its rules (the
// sections committed before it then get their values back). The caller
// holds documentlock. Returns the number of faults.
int load_sections(tinyxml2::XMLDocument* master) {
    char** wanted = section_names(syncsections);
    char** unwanted = section_names(nosyncsections);
    auto taken = [wanted, unwanted](const std::string& section) {
        return synchronised(wanted, unwanted, section);
    };
    const std::string origin =
        std::string("document of master ") + masterhost + ":" + std::to_string(masterport);
    putlog(LOG_SYNC, "syncronizing with %s:%d", masterhost, masterport);
    int failed = config_document_check(master, origin, nullptr, taken);
    // Entries beyond the bound are not even read into copies.
    const int oversized = config_document_weigh(master, 1, origin, nullptr, taken);
    failed += oversized;
    std::vector<SectionLoad> staged;
    for (const auto& entry : Section::map) {
        if (oversized != 0 || !taken(entry.first))
            continue;
        if (master->RootElement()->FirstChildElement(entry.first.c_str()) == nullptr) {
            // Nothing to copy: retrying would not change that, so it is no
            // failure.
            putlog(LOG_SYNC, "master has no section %s, kept as it is",
                   entry.first.c_str());
            continue;
        }
        try {
            // Mode 1: the master's entries replace this instance's.
            staged.push_back(entry.second->prepare_load(master, 1, origin));
        } catch (const ConfigError&) {
            putlog(LOG_ERROR, "sync: failed to syncronize section: %s ", entry.first.c_str());
            ++failed;
        }
    }
    array_free(wanted);
    array_free(unwanted);

    for (const SectionLoad& section : staged) {
        std::string why;
        if (network_section == nullptr || section.section != network_section ||
            master_listeners_usable(section, &why))
            continue;
        putlog(LOG_ERROR, "sync: %s; this instance keeps its own (-E network keeps the network "
               "section out of synchronisation)", why.c_str());
        putlog(LOG_ERROR, "sync: failed to syncronize section: %s ", section.section->name.c_str());
        ++failed;
    }

    // The file this pass writes must be one that a restart, and this
    // instance's own slaves, take.
    if (failed == 0)
        failed += config_document_measure(*master, staged, CONFIG_LOAD_REPLACE, origin, nullptr);
    if (failed == 0) {
        const Section* refusing = nullptr;
        try {
            commit_loads(staged, &refusing);
        } catch (const ConfigError&) {
            putlog(LOG_ERROR, "sync: failed to syncronize section: %s ",
                   refusing != nullptr ? refusing->name.c_str() : "");
            ++failed;
        }
    }
    if (failed != 0) {
        putlog(LOG_ERROR, "sync: nothing of the master's document was applied; every section "
               "keeps its values");
        return failed;
    }
    for (const SectionLoad& section : staged)
        putlog(LOG_SYNC, "syncronized section: %s", section.section->name.c_str());
    config_notices_tell(staged, origin, nullptr);
    return 0;
}

} // namespace

size_t sync_time_format(time_t t, char* out, size_t size) {
    struct tm broken;
    if (size == 0)
        return 0;
    out[0] = '\0';
    if (gmtime_r(&t, &broken) == nullptr)
        return 0;
    size_t length = strftime(out, size, HTTP_DATE, &broken);
    if (length == 0)
        out[0] = '\0'; // strftime leaves the area undefined when it does not fit
    return length;
}

time_t sync_time_parse(const char* text) { return http_date_parse(text); }

void config_sync(void*) {
    if (!slave)
        return;

    std::string address = std::string("http://") + masterhost + ":" + std::to_string(masterport) +
                          "/" + INTERFACE_HOSTNAME + "/xml";
    URL* url = url_parse(address.c_str());
    if (url == nullptr)
        fatal_error("src/sync", 33, "config_sync", 0);
    // The master's interface login goes into the record itself (the fetch
    // sends it as Basic credentials), never through the URL text.
    if (masteruser[0] != '\0') {
        free(url->user);
        free(url->password);
        url->user = xstrdup(masteruser);
        url->password = xstrdup(masterpassword);
        if (url->user == nullptr || url->password == nullptr)
            FATAL_ALLOC("src/sync", sizeof masteruser);
    }

    bool too_large = false;
    HTTPRESPONSE* response = http_fetch(url, nullptr, XML_DOCUMENT_MAX, &too_large);
    if (response == nullptr && too_large) {
        putlog(LOG_SYNC, "error: the configuration document of %s:%d is larger than %llu bytes "
               "and is refused", masterhost, masterport,
               static_cast<unsigned long long>(XML_DOCUMENT_MAX));
        failure_end(response, url);
        return;
    }
    if (response == nullptr) {
        putlog(LOG_SYNC, "error: No Response from %s:%d", masterhost, masterport);
        failure_end(response, url);
        return;
    }
    if (response->header->status != 200) {
        putlog(LOG_SYNC, "error: %s:%d responded with %d", masterhost, masterport,
               response->header->status);
        failure_end(response, url);
        return;
    }
    time_t stamp = sync_time_parse(response->header->last_modified);
    if (stamp == -1) {
        putlog(LOG_SYNC, "error: Cannot estimate last configuration update of %s", masterhost);
        failure_end(response, url);
        return;
    }
    pthread_mutex_lock(&documentlock);
    time_t local_stamp = documentsynctime;
    pthread_mutex_unlock(&documentlock);
    if (stamp == local_stamp) {
        putlog(LOG_DEBUG, "sync: already syncronized with %s:%d at %lld", masterhost, masterport,
               static_cast<long long>(stamp));
        httpresponse_free(response);
        url_free(url);
        return;
    }

    // The master's document is parsed on its own first: a body that is not
    // a configuration document changes nothing here.
    const Filebuf* body = response->body;
    std::string reason;
    tinyxml2::XMLDocument* master =
        config_document_parse(body->data != nullptr ? body->data : "", body->size, &reason);
    if (master == nullptr) {
        putlog(LOG_SYNC, "error: invalid data recieved from %s:%d: %s", masterhost, masterport,
               reason.c_str());
        failure_end(response, url);
        return;
    }

    pthread_mutex_lock(&documentlock);
    int failed = load_sections(master);
    if (failed == 0) {
        delete document;
        document = master;
        master = nullptr;
    }
    pthread_mutex_unlock(&documentlock);
    delete master;
    // The sections' previous values and the document they came from are
    // freed: their pages go back now rather than at the next quiet moment.
    memory_return_free(nullptr);

    if (failed != 0) {
        putlog(LOG_SYNC, "error: failed to synchronize local configuration file %s", configfile);
        failure_end(response, url);
        return;
    }
    if (config_save(configfile)) {
        putlog(LOG_SYNC, "synchronized local configuration file %s", configfile);
        pthread_mutex_lock(&documentlock);
        documentsynctime = stamp;
        pthread_mutex_unlock(&documentlock);
    } else {
        putlog(LOG_SYNC, "error: failed to synchronize local configuration file %s", configfile);
    }
    httpresponse_free(response);
    url_free(url);
}
