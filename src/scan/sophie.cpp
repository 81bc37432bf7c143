/*
 * Wires the Sophie daemon client into the response road: the buffer check and the response check
 * both forward to the one sophie_section, whose check_and_block copies the rule's template and the
 * daemon address under the read lock, asks the daemon with no lock held and turns its verdict into
 * a pass, a clean mark or a block.
 */
#include "scan/sophie.h"

#include "core/extensions.h"
#include "core/log.h"
#include "net/connection.h"
#include "scan/sophied.h"
#include "scan/unexamined.h"

SophieSection* sophie_section = nullptr;

// Global fields: 0 enabled, 1 socket path, 2 host, 3 port, 4 block template; an empty socket path
// selects host and port.
SophieSection::SophieSection()
    : ScannerSection("sophie", 0, 4,
                     {FIELD_BOOL, FIELD_STRING, FIELD_STRING_LIST, FIELD_STRING},
                     LOG_ANTIVIRUS, ""),
      socket_path(&global_field(1, FIELD_STRING).text),
      host(&global_field(2, FIELD_STRING).text),
      port(&global_field(3, FIELD_INT).value) {
    processors.Add(sophie_respcheck, PROCESSOR_RESPCHECK);
    processors.Add(sophie_buffcheck, PROCESSOR_BUFFCHECK, "Sophie");
}

int SophieSection::check_and_block(CONNECTION_T* connection, Filebuf* body) const {
    read_lock();
    const Sophie* rule = find(connection);
    if (rule == NULL) {
        unlock();
        return SCAN_PASS;
    }
    std::string page = template_for(*rule);
    // A set socket path wins over host and port; both are copied so that the daemon exchange below
    // runs after unlock().
    bool over_tcp = socket_path->empty();
    std::string address = over_tcp ? *host : *socket_path;
    int daemon_port = over_tcp ? *port : 0;
    unlock();

    std::string virus;
    int timeout = scan_timeout(connection);
    int verdict = address.compare(0, 1, "/") == 0
                      ? sophied_scan_socket(address.c_str(), body, timeout, &virus)
                      : sophied_scan_tcp(address.c_str(), daemon_port, body, timeout, &virus);
    // Any result other than clean or infected lets the body pass: logged once per body, and
    // scan_incomplete keeps the cache object from being marked clean.
    if (verdict != SOPHIED_CLEAN && verdict != SOPHIED_INFECTED) {
        log_unexamined(connection, "Sophie", UNEXAMINED_SCANNER_DOWN);
        scan_incomplete(connection);
        return SCAN_PASS;
    }
    // A verdict came: on the bytes as received when they were not decoded.
    log_if_body_unexamined(connection, "Sophie");
    if (verdict == SOPHIED_CLEAN) {
        found_clean(connection);
        return SCAN_PASS;
    }
    // An infected verdict without a name still blocks, under "unknown".
    if (virus.empty())
        virus = "unknown";
    putlog(LOG_ANTIVIRUS, "detected %s virus with Sophie", virus.c_str());
    return scan_virus_block(connection, page, "Sophie", "Sophie", virus);
}

int sophie_buffcheck(CONNECTION_T* connection, Filebuf*) {
    return sophie_section->check_match(connection);
}

int sophie_respcheck(CONNECTION_T* connection, Filebuf* body) {
    return sophie_section->check_and_block(connection, body);
}
