/*
 * Connects the kaspersky section to the Kaspersky daemon at the socket path held in global field
 * 2. The response check copies the rule's template name and that path under the read lock. It then
 * hands the body to the daemon with no lock held and, by the verdict, passes it, marks it clean or
 * sends the block page.
 */
#include "scan/kaspersky.h"

#include "core/extensions.h"
#include "core/log.h"
#include "net/connection.h"
#include "scan/kavd.h"
#include "scan/unexamined.h"

KasperskySection* kaspersky_section = nullptr;

KasperskySection::KasperskySection()
    : ScannerSection("kaspersky", 0, 1,
                     {FIELD_BOOL, FIELD_STRING, FIELD_STRING_LIST, FIELD_STRING},
                     LOG_ANTIVIRUS, ""),
      socket_path(&global_field(2, FIELD_STRING).text) {
    processors.Add(kaspersky_respcheck, PROCESSOR_RESPCHECK);
    processors.Add(kaspersky_buffcheck, PROCESSOR_BUFFCHECK, "Kaspersky");
}

int KasperskySection::check_and_block(CONNECTION_T* connection, Filebuf* body) const {
    read_lock();
    const Kaspersky* rule = find(connection);
    if (rule == NULL) {
        unlock();
        return SCAN_PASS;
    }
    std::string page = template_for(*rule);
    // Copied so that the daemon call reads no section data after unlock().
    std::string daemon = *socket_path;
    unlock();

    std::string virus;
    int verdict = kavd_scan(daemon.c_str(), body, scan_timeout(connection), &virus);
    // Without a usable verdict the body passes, but it is kept from the clean mark.
    if (verdict != KAVD_CLEAN && verdict != KAVD_INFECTED) {
        log_unexamined(connection, "Kaspersky", UNEXAMINED_SCANNER_DOWN);
        scan_incomplete(connection);
        return SCAN_PASS;
    }
    // A verdict came: on the bytes as received when they were not decoded.
    log_if_body_unexamined(connection, "Kaspersky");
    if (verdict == KAVD_CLEAN) {
        putlog(LOG_ANTIVIRUS, "no viruses detected by Kaspersky");
        found_clean(connection);
        return SCAN_PASS;
    }
    // A nameless report is still blocked, as "unknown".
    if (virus.empty())
        virus = "unknown";
    putlog(LOG_ANTIVIRUS, "detected %s virus with Kaspersky", virus.c_str());
    return scan_virus_block(connection, page, "Kaspersky", "Kaspersky", virus);
}

int kaspersky_buffcheck(CONNECTION_T* connection, Filebuf*) {
    return kaspersky_section->check_match(connection);
}

int kaspersky_respcheck(CONNECTION_T* connection, Filebuf* body) {
    return kaspersky_section->check_and_block(connection, body);
}
