/*
 * Connects the fprot section to the F-Prot daemon client. A rule turns its option bits into query
 * words. The response check copies the template name and those words from the matching rule under
 * the read lock, writes the body to a temporary file, and asks the daemon with no lock held. By
 * the verdict it passes the body, marks it clean for this scanner, or sends the block page. Both
 * processor callbacks only forward to the global section object.
 */
#include "scan/fprot.h"

#include "core/extensions.h"
#include "core/log.h"
#include "net/connection.h"
#include "scan/fprotd.h"
#include "scan/unexamined.h"

FProtSection* fprot_section = nullptr;

// Archive depth and option bits sit at next_field and the field after it. ScanRule sets next_field
// to 4 for rules scoped by profiles only, so they are fields 4 and 5.
FProt::FProt(const Item& item)
    : ScanRule(item, PROFILES_ONLY),
      archive_depth(item.fields.at(next_field).value),
      options(static_cast<unsigned>(item.fields.at(next_field + 1).value)) {}

// Example: depth 3 with options 0x5 (archive and ai) gives "-archive=3%20-ai%20". The depth
// appears only when the archive bit is set.
std::string FProt::options_text() const {
    std::string text;
    if (options & FPROT_ARCHIVE)
        text += "-archive=" + std::to_string(archive_depth) + "%20";
    if (options & FPROT_PACKED)
        text += "-packed%20";
    if (options & FPROT_AI)
        text += "-ai%20";
    if (options & FPROT_NOHEUR)
        text += "-noheur%20";
    if (options & FPROT_NOMACRO)
        text += "-nomacro%20";
    if (options & FPROT_ONLYMACRO)
        text += "-onlymacro%20";
    return text;
}

FProtSection::FProtSection()
    : ScannerSection("fprot", 0, 1,
                     {FIELD_BOOL, FIELD_STRING, FIELD_STRING_LIST, FIELD_STRING, FIELD_INT,
                      FIELD_STRING_SELECT_MANY},
                     LOG_ANTIVIRUS, ""),
      first_port(FPROTD_FIRST_PORT),
      port_count(FPROTD_PORTS) {
    processors.Add(fprot_respcheck, PROCESSOR_RESPCHECK);
    processors.Add(fprot_buffcheck, PROCESSOR_BUFFCHECK, "F-Prot");
}

int FProtSection::check_and_block(CONNECTION_T* connection, Filebuf* body) const {
    if (scan_cached_clean(connection))
        return SCAN_PASS;
    read_lock();
    const FProt* rule = find(connection);
    if (rule == NULL) {
        unlock();
        return SCAN_PASS;
    }
    // These are copies, so nothing read from the rule is used after unlock().
    std::string page = template_for(*rule);
    std::string options = rule->options_text();
    unlock();

    std::string virus;
    int verdict;
    {
        ScanTempFile file; // gone before the client is answered
        if (!file.create(body, "kestrivan-fprot.")) {
            // The daemon cannot be given the body, as the other clients
            // that pass it by file say when theirs fails.
            log_unexamined(connection, "F-Prot", UNEXAMINED_SCANNER_DOWN);
            scan_incomplete(connection);
            return SCAN_PASS;
        }
        verdict = fprotd_scan(file.path(), options, first_port, port_count,
                              scan_timeout(connection), &virus);
    }
    // Without a clean or infected verdict the body passes, and scan_incomplete keeps its cached
    // copy from being marked clean.
    if (verdict != FPROTD_CLEAN && verdict != FPROTD_INFECTED) {
        log_unexamined(connection, "F-Prot", UNEXAMINED_SCANNER_DOWN);
        scan_incomplete(connection);
        return SCAN_PASS;
    }
    // A verdict came: on the bytes as received when they were not decoded.
    log_if_body_unexamined(connection, "F-Prot");
    if (verdict == FPROTD_CLEAN) {
        putlog(LOG_ANTIVIRUS, "no viruses detected by F-Prot");
        found_clean(connection);
        return SCAN_PASS;
    }
    // A report that names no virus is still blocked, under the name "unknown".
    if (virus.empty()) {
        putlog(LOG_ANTIVIRUS, "detected unknown virus with F-Prot");
        virus = "unknown";
    } else {
        putlog(LOG_ANTIVIRUS, "detected %s virus with F-Prot", virus.c_str());
    }
    return scan_virus_block(connection, page, "F-Prot", "f-prot", virus);
}

int fprot_buffcheck(CONNECTION_T* connection, Filebuf*) {
    return fprot_section->check_match(connection);
}

int fprot_respcheck(CONNECTION_T* connection, Filebuf* body) {
    return fprot_section->check_and_block(connection, body);
}
