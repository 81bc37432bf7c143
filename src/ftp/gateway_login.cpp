/*
 * Turns a request's Basic credentials into the login the FTP gateway uses, and answers requests it
 * refuses. ftp_credentials_settle asks ftp_basic_credentials for the decoded user and password.
 * Usable ones replace the request's own fields. Unusable ones are logged and refused through
 * ftp_refusal_answer, which sends the page with the challenge built by ftp_challenge and writes
 * the access record. Every buffer that held decoded text is zeroed before it is let go.
 */
#include "ftp/gateway_login.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "auth/base64.h"
#include "core/access_log.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/header.h"
#include "http/http_text.h"
#include "http/url.h"
#include "iface/templates.h"
#include "net/answer_count.h"
#include "net/connection.h"

namespace {

const char BASIC[] = "Basic";
// The port an ftp URL names when it names none: the realm leaves it out.
const int FTP_DEFAULT_PORT = 21;

// A field of the request replaced by a copy of `value`; the old text is
// wiped first, as it may be a password.
void replace_field(char*& field, const std::string& value) {
    if (field != nullptr) {
        explicit_bzero(field, strlen(field));
        free(field);
    }
    field = xstrndup(value.data(), value.size());
    if (field == nullptr)
        FATAL_ALLOC("src/ftp", static_cast<unsigned>(value.size() + 1));
}

void wipe(std::string* text) {
    // Zeroed in place before clear, as clear only shortens the string and would leave the bytes in
    // its buffer.
    if (!text->empty())
        explicit_bzero(&(*text)[0], text->size());
    text->clear();
}

} // namespace

ftp_basic_result ftp_basic_credentials(const char* authorization, std::string* user,
                                       std::string* password) {
    if (authorization == nullptr)
        return FTP_BASIC_NONE;
    size_t scheme_length = strlen(BASIC);
    // The scheme must end at a blank or at the end of the value: "Basicx ..." is another scheme
    // and gives NONE, not UNUSABLE.
    if (strncasecmp(authorization, BASIC, scheme_length) != 0 ||
        (authorization[scheme_length] != ' ' && authorization[scheme_length] != '\0'))
        return FTP_BASIC_NONE;
    const char* encoded = authorization + scheme_length;
    while (*encoded == ' ')
        encoded++;
    // A user name and a password as long as a URL may carry, and the ':'.
    char decoded[2 * URL_CREDENTIAL_MAX + 1];
    // A value of "Basic" and blanks alone is not decoded: length -1 leaves plain empty, no ':' is
    // found, and the result is UNUSABLE.
    int length = *encoded != '\0' ? from64tobits(decoded, encoded, sizeof decoded) : -1;
    std::string plain;
    if (length > 0)
        plain.assign(decoded, static_cast<size_t>(length));
    // Zeroed whatever the decoding gave, since a partial decoding may still hold secret bytes.
    explicit_bzero(decoded, sizeof decoded);
    size_t colon = plain.find(':');
    // Split at the first ':': "u:p:q" gives user "u" and password "p:q"; each side may be at most
    // URL_CREDENTIAL_MAX bytes.
    bool usable = colon != std::string::npos && plain.find('\0') == std::string::npos &&
                  colon <= URL_CREDENTIAL_MAX && plain.size() - colon - 1 <= URL_CREDENTIAL_MAX;
    if (usable) {
        user->assign(plain, 0, colon);
        password->assign(plain, colon + 1, std::string::npos);
    }
    wipe(&plain);
    return usable ? FTP_BASIC_TAKEN : FTP_BASIC_UNUSABLE;
}

std::string ftp_challenge(const HEADER* request) {
    std::string realm = "FTP ";
    // Host "files.test" with port 2121 gives the realm "FTP files.test:2121"; with port 21 it is
    // "FTP files.test".
    realm += request != nullptr && request->host != nullptr ? request->host : "";
    if (request != nullptr && request->port != FTP_DEFAULT_PORT)
        realm += ":" + std::to_string(request->port);
    return std::string(BASIC) + " realm=" + http_quoted_string(realm) + ", charset=\"UTF-8\"";
}

int ftp_page_send(CONNECTION_T* connection, const char* name, int status) {
    // With no template section nothing is sent, and the 0 makes the caller record the status
    // itself.
    if (template_section == nullptr)
        return 0;
    return template_section->send(name, connection, status, ftp_challenge(connection->request));
}

void ftp_refusal_answer(CONNECTION_T* connection, const char* name, int status) {
    bool sent = ftp_page_send(connection, name, status) == 1;
    LogEntry& record = connection->log;
    record.set_peercode(PEERCODE_DIRECT);
    record.peer = "kestrivan";
    if (!sent) // a page sent has put its own status in the record
        record.status = status;
    access_record_write(connection);
}

bool ftp_credentials_settle(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    std::string user, password;
    switch (ftp_basic_credentials(request->authorization, &user, &password)) {
    case FTP_BASIC_NONE:
        return true;
    case FTP_BASIC_TAKEN:
        replace_field(request->user, user);
        replace_field(request->password, password);
        wipe(&password);
        return true;
    case FTP_BASIC_UNUSABLE:
        break;
    }
    putlog(LOG_SECURITY, "ftp: [IP:%s] unusable Basic credentials for %s",
           connection->client_ip != nullptr ? connection->client_ip : "",
           request->url != nullptr ? request->url : "");
    ftp_refusal_answer(connection, "badauth", 401);
    return false;
}
