/*
 * Writes the warning line for a body or text that a check let through unexamined; the connection's
 * list of check names makes each check log a body once, and unexamined_response_begins empties
 * that list before the response body.
 */
#include "scan/unexamined.h"

#include <algorithm>

#include "core/log.h"
#include "http/header.h"
#include "net/connection.h"

const char* const UNEXAMINED_TOO_LARGE = "too large";
const char* const UNEXAMINED_NOT_DECODED = "not decodable";
const char* const UNEXAMINED_SCANNER_DOWN = "scanner down";
const char* const UNEXAMINED_STREAM_LIMIT = "stream limit";
const char* const UNEXAMINED_PATTERN_GAVE_UP = "pattern gave up";

void log_unexamined_text(CONNECTION_T* connection, const char* check, const char* what,
                         const char* reason, const char* url) {
    if (url == nullptr && connection != nullptr && connection->request != nullptr)
        url = connection->request->url;
    putlog(LOG_WARNING, "%s: %s passed unexamined (%s): %s", check, what, reason,
           url != nullptr ? url : "-");
}

void log_unexamined(CONNECTION_T* connection, const char* check, const char* reason,
                    const char* url) {
    if (connection != nullptr) {
        // The check's name is the key: a second call for the same check, with any reason, returns
        // before writing; with no connection every call writes.
        std::vector<std::string>& logged = connection->unexamined_logged;
        if (std::find(logged.begin(), logged.end(), check) != logged.end())
            return;
        logged.emplace_back(check);
    }
    log_unexamined_text(connection, check, "body", reason, url);
}

void log_if_body_unexamined(CONNECTION_T* connection, const char* check) {
    // Nothing is written unless body_unexamined is set, and its text becomes the reason.
    if (connection != nullptr && connection->body_unexamined != nullptr)
        log_unexamined(connection, check, connection->body_unexamined);
}

void unexamined_response_begins(CONNECTION_T* connection) {
    connection->unexamined_logged.clear();
}
