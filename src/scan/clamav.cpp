/*
 * Wires the "clamav" configuration section into the scan pipeline by registering a response check
 * and a buffer check. For a response, the matching rule's block page and the clamd address and
 * port are copied under the read lock. The scan then runs through clamd_scan with no lock held. A
 * result other than clean or infected lets the body pass as unexamined, a clean one passes, and an
 * infected one blocks with the signature name.
 */
#include "scan/clamav.h"

#include "core/extensions.h"
#include "core/log.h"
#include "net/connection.h"
#include "scan/clamd.h"
#include "scan/unexamined.h"

ClamAVSection* clamav_section = nullptr;

ClamAVSection::ClamAVSection()
    : ScannerSection("clamav", 0, 3,
                     {FIELD_BOOL, FIELD_STRING, FIELD_STRING_LIST, FIELD_STRING_LIST,
                      FIELD_STRING},
                     LOG_DEBUG, "ClamAV: "),
      address(&global_field(1, FIELD_STRING).text),
      port(&global_field(2, FIELD_INT).value) {
    processors.Add(clamav_respcheck, PROCESSOR_RESPCHECK);
    processors.Add(clamav_buffcheck, PROCESSOR_BUFFCHECK, "ClamAV");
}

int ClamAVSection::check_and_block(CONNECTION_T* connection, Filebuf* body) const {
    read_lock();
    const ClamAV* rule = find(connection);
    if (rule == NULL) {
        unlock();
        return SCAN_PASS;
    }
    // Copies are taken before unlocking so the scan, which may wait up to the timeout, never holds
    // the section lock.
    std::string page = template_for(*rule);
    std::string daemon = *address;
    int daemon_port = *port;
    unlock();

    std::string virus;
    const char* why = nullptr;
    int verdict = clamd_scan(daemon.c_str(), daemon_port, body, scan_timeout(connection), &virus,
                             &why);
    // CLAMD_FAILED lands here: the body passes, with why naming the reason it was unexamined.
    if (verdict != CLAMD_CLEAN && verdict != CLAMD_INFECTED) {
        log_unexamined(connection, "ClamAV", why);
        scan_incomplete(connection);
        return SCAN_PASS;
    }
    // A verdict came: on the bytes as received when they were not decoded.
    log_if_body_unexamined(connection, "ClamAV");
    if (verdict == CLAMD_CLEAN) {
        putlog(LOG_DEBUG, "ClamAV: no viruses found");
        found_clean(connection);
        return SCAN_PASS;
    }
    putlog(LOG_ANTIVIRUS, "ClamAV: detected %s virus", virus.c_str());
    return scan_virus_block(connection, page, "ClamAV", "ClamAV", virus);
}

// Only reports whether a rule matches; the body is not looked at.
int clamav_buffcheck(CONNECTION_T* connection, Filebuf*) {
    return clamav_section->check_match(connection);
}

int clamav_respcheck(CONNECTION_T* connection, Filebuf* body) {
    return clamav_section->check_and_block(connection, body);
}
