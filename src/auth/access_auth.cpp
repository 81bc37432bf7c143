// The authentication front end: access_auth, the challenge header and the
// refusal page. The rules it applies are in access.cpp.
#include "auth/access.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "auth/base64.h"
#include "auth/httpauth.h"
#include "auth/ntlm_message.h"
#include "config/general.h"
#include "core/access_log.h"
#include "core/daemon.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/header.h"
#include "iface/stats.h"
#include "iface/templates.h"
#include "net/answer_count.h"
#include "net/connection.h"

void record_request_asked(CONNECTION_T* connection) {
    LogEntry& record = connection->log;
    const HEADER* request = connection->request;
    if (request != NULL) {
        record.method = request->method != NULL ? request->method : "-";
        record.url = request->url != NULL ? request->url
                                          : (request->path != NULL ? request->path : "-");
        if (request->user_agent != NULL)
            record.useragent = request->user_agent;
        if (request->referer != NULL)
            record.referer = request->referer;
    }
}

void record_access_answer(CONNECTION_T* connection, int status, const char* reason,
                          const char* name) {
    LogEntry& record = connection->log;
    record_request_asked(connection);
    // The record's user outlives Reset: the connection's own is put back
    // for its next request.
    std::string previous_name = record.username;
    if (name != NULL)
        record.username = name[0] != '\0' ? name : "-";
    record.set_cachecode(CACHECODE_TCP_DENIED)->set_peercode(PEERCODE_DIRECT);
    record.peer = "kestrivan";
    record.status = status;
    record.size = 0;
    record.filter_name = "access-section";
    record.filtering_reason = reason;
    access_record_write(connection);
    record.username = previous_name;
}

namespace {

// Why a challenge was sent, as its access-log record says: a login that was
// checked and refused, or a client still to log in (no credentials, or
// none this proxy can check).
const char* const LOGIN_REFUSED_REASON = "authentication failed";
const char* const LOGIN_NEEDED_REASON = "authentication required";

// Most characters of the realm name.
const size_t REALM_MAX = 255;

// Most characters of a scheme word; a longer word is no scheme.
const size_t SCHEME_WORD_MAX = 9;

// Most characters of a challenge line's value.
const size_t CHALLENGE_VALUE_MAX = 8191;

// The name the proxy gives in its challenges: -H, else the general
// section's host name.
std::string realm_name() {
    std::string realm;
    if (proxyhost[0] != '\0')
        realm = proxyhost;
    else if (general_section != NULL)
        realm = general_section->hostname_get();
    if (realm.size() > REALM_MAX)
        realm.resize(REALM_MAX);
    return realm;
}

// The header that carries the client's credentials, or NULL. A transparent
// request authenticates with Authorization only when it addresses the proxy
// itself; any other Authorization belongs to the origin server.
const char* credentials_of(const HEADER* request, bool direct, const std::string& realm) {
    if (request == NULL)
        return NULL;
    if (!direct)
        return request->proxy_authorization;
    if (request->authorization == NULL)
        return NULL;
    if (request->host_header != NULL && strcasecmp(request->host_header, realm.c_str()) != 0)
        return NULL;
    if (request->host != NULL && strcasecmp(request->host, realm.c_str()) != 0)
        return NULL;
    return request->authorization;
}

// The answer goes with the connection's body buffer, which holds the
// request's own body: a challenge carries nothing but itself. Every
// challenge leaves its record (TCP_DENIED/407, or 401 for a transparent
// request), so that log analysers see each step of a login and every
// guess: `name` is the name of a login that was checked and refused (as
// sent; the log writer escapes whatever could forge a field), NULL for a
// client still to log in.
int challenge(CONNECTION_T* connection, bool direct, bool ntlm, const std::string& realm,
              const std::string* name = NULL) {
    http_header_free(connection->response);
    connection->response = auth_header(direct, ntlm, realm.c_str());
    if (connection->body != NULL)
        connection->body->Resize(0);
    record_access_answer(connection, connection->response->status,
                         name != NULL ? LOGIN_REFUSED_REASON : LOGIN_NEEDED_REASON,
                         name != NULL ? name->c_str() : "");
    return REQUEST_ANSWERED;
}

// The rules for the name the relay verified (its own name is its
// password: the check is skipped for it); true when they admit it.
// `refused` is set when they refuse the client outright, as one without
// credentials (recorded already). A refusal is logged in the words of the
// path that asked (`token`: the client sent a token with this request).
// A login that named nobody verifies nobody.
bool relay_user_admitted(CONNECTION_T* connection, bool token, bool& refused) {
    const char* name = connection->auth_host_user != NULL ? connection->auth_host_user : "";
    if (name[0] != '\0') {
        refused = !access_section->check_and_setup(connection, name, name);
        if (!refused && (connection->auth_flags & CONN_AUTH_REQUIRED) == 0)
            return true;
    }
    if (token)
        putlog(LOG_SECURITY, "warn: [IP:%s] NTLM user [%s] denied by access restrictions",
               connection->client_ip, name);
    else
        putlog(LOG_SECURITY, "warn: [IP:%s] access restrictions: blocked user[%s]",
               connection->client_ip, name);
    return false;
}

// A request without usable credentials: the rules decide alone.
int without_credentials(CONNECTION_T* connection, bool direct, bool ntlm,
                        const std::string& realm) {
    if (!access_section->check_and_setup(connection)) {
        access_block(connection);
        return REQUEST_ANSWERED;
    }
    statincr_ipaddresses(connection);
    if ((connection->auth_flags & CONN_AUTH_REQUIRED) == 0)
        return 0;
    if (ntlm && connection->auth_host_state == AUTH_HOST_AUTHENTICATED) {
        bool refused = false;
        if (relay_user_admitted(connection, false, refused))
            return 0;
        if (refused) {
            access_block(connection);
            return REQUEST_ANSWERED;
        }
        // The relay's user, whom the rules did not admit.
        std::string name = connection->auth_host_user != NULL ? connection->auth_host_user : "";
        return challenge(connection, direct, ntlm, realm, &name);
    }
    return challenge(connection, direct, ntlm, realm);
}

// Decodes "user:password" and runs the rules with it; `name` receives the
// user name as sent, `refused` whether the rules refuse the client as one
// without credentials (recorded already). False for a value that is not
// Base64, decodes to more than the buffer holds, holds a zero byte or no
// ":": the request then counts as one without credentials.
bool basic_credentials(CONNECTION_T* connection, const char* encoded, std::string& name,
                       bool& refused) {
    while (*encoded == ' ')
        encoded++;
    char decoded[ACCESS_BASIC_DECODED_SIZE];
    int length = from64tobits(decoded, encoded, sizeof decoded - 1);
    if (length < 0 || memchr(decoded, '\0', static_cast<size_t>(length)) != NULL) {
        putlog(LOG_ERROR, "security: [IP:%s] unusable basic credentials", connection->client_ip);
        explicit_bzero(decoded, sizeof decoded);
        return false;
    }
    decoded[length] = '\0';
    char* colon = strchr(decoded, ':');
    if (colon != NULL) {
        *colon = '\0';
        name = decoded;
        refused = !access_section->check_and_setup(connection, decoded, colon + 1);
    }
    // The password is not left behind on the stack.
    explicit_bzero(decoded, sizeof decoded);
    return colon != NULL;
}

// What became of relayed credentials.
enum relay_outcome {
    RELAY_GOES_ON,   // the request may go on
    RELAY_DECIDED,   // the connection's CONN_AUTH_REQUIRED decides
    RELAY_REFUSED,   // the rules refuse the client outright (recorded)
};

// The relay has verified (or now verifies) an NTLM or Negotiate user; the
// rules then decide for that name, else as for a client without
// credentials. `refused` receives the name of a verified user whom the
// rules do not admit, or of one whose token the service refused (as the
// NTLM message names it; "" for a token that shows no name).
relay_outcome relayed_credentials(CONNECTION_T* connection, std::string& refused) {
    if (connection->auth_host_state != AUTH_HOST_AUTHENTICATED)
        ntlm_communicate(connection, NULL);
    if (connection->auth_host_state == AUTH_HOST_AUTHENTICATED) {
        bool rules_refuse = false;
        if (relay_user_admitted(connection, true, rules_refuse))
            return RELAY_GOES_ON;
        if (rules_refuse)
            return RELAY_REFUSED;
        refused = connection->auth_host_user != NULL ? connection->auth_host_user : "";
    } else if (connection->auth_host_state == AUTH_HOST_REFUSED) {
        // The dialogue may have read further requests: the token refused
        // came with the last one.
        const HEADER* request = connection->request;
        if (request != NULL)
            refused = ntlm_message_user(request->type == REQUEST_TRANSPARENT
                                            ? request->authorization
                                            : request->proxy_authorization);
    }
    return access_section->check_and_setup(connection) ? RELAY_DECIDED : RELAY_REFUSED;
}

} // namespace

int access_auth(CONNECTION_T* connection, Filebuf*) {
    const HEADER* request = connection->request;
    bool direct = request != NULL && request->type == REQUEST_TRANSPARENT;
    bool ntlm = access_section->is_ntlm_enabled();
    std::string realm = realm_name();

    const char* credentials = credentials_of(request, direct, realm);
    if (credentials == NULL)
        return without_credentials(connection, direct, ntlm, realm);

    ntlm = access_section->is_ntlm_enabled();
    // Whenever no credential check runs (no scheme word, a scheme this
    // proxy does not take, NTLM switched off, Basic without ":"), the rules
    // still decide for this request: never what an earlier request of the
    // connection left behind.
    const char* blank = strchr(credentials, ' ');
    if (blank == NULL) {
        putlog(LOG_ERROR, "security: [IP:%s] invalid authorization header", connection->client_ip);
        return without_credentials(connection, direct, ntlm, realm);
    }
    size_t word_length = static_cast<size_t>(blank - credentials);
    std::string word;
    if (word_length <= SCHEME_WORD_MAX)
        word.assign(credentials, word_length);
    // A scheme is a token compared without case (RFC 9110, 11.1): "basic"
    // and "BASIC" are Basic, "Basically" is none of these.
    bool basic = strcasecmp(word.c_str(), "Basic") == 0;
    bool ntlm_word = strcasecmp(word.c_str(), "NTLM") == 0;
    bool negotiate = strcasecmp(word.c_str(), "Negotiate") == 0;
    bool relayed = ntlm_word || negotiate;
    if (basic)
        connection->auth_scheme = AUTH_SCHEME_BASIC;
    else if (ntlm_word)
        connection->auth_scheme = AUTH_SCHEME_NTLM;
    else if (negotiate)
        connection->auth_scheme = AUTH_SCHEME_NEGOTIATE;

    // The name of a login that the proxy or the authentication service
    // checked and refused (an NTLM dialogue still under way, or one the
    // service could not finish, has refused nobody yet).
    std::string name;
    bool checked = false;
    // A client the rules refuse outright gets what it would get without
    // credentials: the refusal page, before anything else answers it.
    bool refused = false;
    if (basic) {
        if (!basic_credentials(connection, blank + 1, name, refused))
            return without_credentials(connection, direct, ntlm, realm);
        checked = true;
    } else if (ntlm && relayed) {
        relay_outcome outcome = relayed_credentials(connection, name);
        if (outcome == RELAY_GOES_ON)
            return 0;
        refused = outcome == RELAY_REFUSED;
        checked = connection->auth_host_state == AUTH_HOST_AUTHENTICATED ||
                  connection->auth_host_state == AUTH_HOST_REFUSED;
    } else {
        return without_credentials(connection, direct, ntlm, realm);
    }
    if (refused) {
        access_block(connection);
        return REQUEST_ANSWERED;
    }

    if ((connection->auth_flags & CONN_AUTH_REQUIRED) == 0)
        return 0;
    return challenge(connection, direct, ntlm, realm, checked ? &name : NULL);
}

HEADER* auth_header(bool direct, bool ntlm, const char* realm) {
    HEADER* header = header_new();
    header->type = RESPONSE_HTTP;
    header->status = direct ? 401 : 407;
    header->flags |= HEADER_HAS_LENGTH;
    header->content_length = 0;
    const char* name = direct ? "WWW-Authenticate" : "Proxy-Authenticate";
    if (ntlm) {
        header->lines.push_back(HTTP_HEADER{1, name, "Negotiate"});
        header->lines.push_back(HTTP_HEADER{1, name, "NTLM"});
    }
    char value[CHALLENGE_VALUE_MAX + 1];
    snprintf(value, sizeof value, "Basic realm=\"%s\"", realm != NULL ? realm : "");
    header->lines.push_back(HTTP_HEADER{1, name, value});
    return header;
}

void access_block(CONNECTION_T* connection) {
    putlog(LOG_SECURITY, "[IP:%s] Access Denied by Access Restrictions", connection->client_ip);
    int status = -1;
    Filebuf* page = template_section != NULL
                        ? template_section->get(connection, "noaccess", &status)
                        : NULL;

    HEADER* header = header_new();
    header->type = RESPONSE_HTTP;
    // A refusal, as the record says: 403 unless the template entry names a
    // status of its own.
    header->status = status >= 100 && status <= 999 ? status : 403;
    if (page != NULL && page->content_type != NULL) {
        header->content_type = xstrdup(page->content_type);
        if (header->content_type == NULL)
            FATAL_ALLOC("src/access", static_cast<unsigned>(strlen(page->content_type) + 1));
    }
    http_header_free(connection->response);
    connection->response = header;

    if (connection->body == NULL)
        connection->body = new Filebuf();
    connection->body->Swap(page);
    delete page;
}
