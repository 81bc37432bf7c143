/*
 * Answers a parent proxy's 407 by sending the request header again with credentials built from the
 * connection's parent_user, parent_password and parent_domain. Each credential text goes into
 * connection->parent_auth just before one header send and is freed right after it by
 * send_to_parent. Basic takes one send. NTLM sends a negotiate message, reads the challenge on the
 * same connection, then sends the authenticate message. During the handshake the request is a
 * bodiless GET, and saved_request puts the original method, flags, length and keep-alive back on
 * every path.
 */
#include "auth/parent_auth.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <ntlm.h>

#include <string>
#include <vector>

#include "auth/base64.h"
#include "config/general.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/proto_http.h"
#include "http/upstream.h"
#include "net/connection.h"

namespace {

// libntlm keeps state that is not safe for concurrent use.
pthread_mutex_t ntlm_mutex = PTHREAD_MUTEX_INITIALIZER;

// Longest "user:password" and credential value sent.
const size_t CREDENTIALS_MAX = 4094;

// "-" stands in the log line when the client address is unknown.
const char* client_address(CONNECTION_T* connection) {
    return connection->client_ip != NULL ? connection->client_ip : "-";
}

// "<scheme> <Base64 of bytes>" as a new text.
char* credential_text(const char* scheme, const unsigned char* bytes, size_t count) {
    // The buffer is sized by base64_encoded_size and then read back as a NUL-ended string when the
    // text is joined.
    std::vector<char> encoded(base64_encoded_size(count));
    to64frombits(encoded.data(), bytes, count);
    std::string text = std::string(scheme) + " " + encoded.data();
    // The cap applies to the whole text, so an over-long value loses the end of its Base64.
    if (text.size() > CREDENTIALS_MAX)
        text.resize(CREDENTIALS_MAX);
    // The caller owns the copy, usually by handing it to parent_auth_set; allocation failure is
    // fatal.
    char* copy = xstrdup(text.c_str());
    if (copy == NULL)
        FATAL_ALLOC("src/parent_auth", static_cast<unsigned>(text.size() + 1));
    return copy;
}

char* basic_credentials(const char* user, const char* password) {
    // A NULL user or password becomes empty: user "bob" with a NULL password gives "bob:".
    std::string pair = std::string(user != NULL ? user : "") + ":" + (password != NULL ? password : "");
    if (pair.size() > CREDENTIALS_MAX)
        pair.resize(CREDENTIALS_MAX);
    // For "bob:" this yields "Basic Ym9iOg==".
    return credential_text("Basic", reinterpret_cast<const unsigned char*>(pair.data()),
                           pair.size());
}

// Whether a challenge names `scheme`: its first word, case aside.
bool challenge_scheme_is(const char* challenge, const char* scheme) {
    size_t length = strlen(scheme);
    // "ntlm TlRM..." and "Basic realm=x" match, but "NTLMv2" does not name NTLM, because the
    // character after the name must end the word.
    return strncasecmp(challenge, scheme, length) == 0 &&
           (challenge[length] == '\0' || challenge[length] == ' ' || challenge[length] == ',');
}

void parent_auth_set(CONNECTION_T* connection, char* value) {
    // Frees the previous value and takes ownership of the new one; passing NULL just clears it.
    free(connection->parent_auth);
    connection->parent_auth = value;
}

void send_to_parent(CONNECTION_T* connection) {
    header_send(connection->request, connection, SIDE_SERVER, HEADER_SEND_PARENT);
    // Clearing right after the send keeps the credentials out of any later header sent on this
    // connection.
    parent_auth_set(connection, NULL);
}

// What the NTLM handshake changes on the connection, put back on every path.
struct saved_request {
    int server_keepalive;
    // The original method, owned by saved until request_restore moves it back.
    char* method;
    unsigned flags;
    size_t content_length;
};

} // namespace

int proxy_authenticate(CONNECTION_T* connection) {
    HEADER* response = connection->response;
    const char* challenge = response != NULL ? response->proxy_authenticate : NULL;
    // Without credentials of the forward rule there is nothing to answer
    // with (credentials the client sent already reached the parent).
    if (challenge == NULL || (connection->parent_user == NULL && connection->parent_password == NULL))
        return 0;
    // Scheme names compare without case (RFC 9110, 11.1).
    if (challenge_scheme_is(challenge, "NTLM")) {
        putlog(LOG_ADVICE, "[IP:%s] got NTLM header", client_address(connection));
        return send_ntlm_response(connection);
    }
    // Any other scheme, or text before the scheme name, leaves the 407 unanswered.
    if (challenge_scheme_is(challenge, "Basic"))
        return send_basic_response(connection);
    return 0;
}

int send_basic_response(CONNECTION_T* connection) {
    // The 407's body is dropped so that the next read on the connection starts at the parent's new
    // answer.
    http_transfer_discard(connection, SIDE_SERVER);
    parent_auth_set(connection,
                    basic_credentials(connection->parent_user, connection->parent_password));
    send_to_parent(connection);
    return 1;
}

// Frees the temporary "GET" and moves the saved method back; saved.method is nulled so only the
// request owns it.
static void request_restore(CONNECTION_T* connection, saved_request& saved) {
    HEADER* request = connection->request;
    connection->server_keepalive = saved.server_keepalive;
    free(request->method);
    request->method = saved.method;
    saved.method = NULL;
    request->flags = saved.flags;
    request->content_length = saved.content_length;
}

int send_ntlm_response(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    saved_request saved = {connection->server_keepalive, request->method, request->flags,
                           request->content_length};
    // The handshake messages carry no body.
    request->method = xstrdup("GET");
    if (request->method == NULL)
        FATAL_ALLOC("src/parent_auth", 4);
    // Clearing the length flag makes the negotiate request go without a body length.
    request->flags &= ~HEADER_HAS_LENGTH;

    http_transfer_discard(connection, SIDE_SERVER);
    tSmbNtlmAuthRequest negotiate;
    pthread_mutex_lock(&ntlm_mutex);
    // A NULL user is sent as an empty name.
    buildSmbNtlmAuthRequest(&negotiate, connection->parent_user != NULL ? connection->parent_user : "",
                            connection->parent_domain);
    pthread_mutex_unlock(&ntlm_mutex);
    parent_auth_set(connection,
                    credential_text("NTLM", reinterpret_cast<const unsigned char*>(&negotiate),
                                    SmbLength(&negotiate)));
    send_to_parent(connection);

    // The handshake belongs to this one connection: an answer that does not
    // come whole on it ends the handshake (the request is never sent again).
    char* text = header_get(connection, SIDE_SERVER,
                            general_section != NULL ? general_section->timeout_get(connection) : 60);
    // Waits for the general section's timeout, or 60 seconds without one, and only a complete
    // header block counts as an answer.
    bool received = text != NULL && header_block_whole(text);
    HEADER* answer = received ? http_header_parse_response(text) : NULL;
    free(text);
    if (received && answer == NULL)
        putlog(LOG_ERROR, "[IP:%s] failed to parse header recieved from upstream proxy server",
               client_address(connection));
    if (answer != NULL) {
        // The parsed answer replaces the 407, so on failure the caller sees the parent's latest
        // response.
        http_header_free(connection->response);
        connection->response = answer;
    }

    const char* offer = answer != NULL ? answer->proxy_authenticate : NULL;
    tSmbNtlmAuthChallenge challenge;
    int challenge_size = -1;
    // Only "NTLM " followed by Base64 is a challenge. The buffer is zeroed first so bytes the
    // decode does not fill are zero, and decoding is bounded by the size of the challenge
    // structure.
    if (offer != NULL && strncasecmp(offer, "NTLM ", 5) == 0) {
        http_transfer_discard(connection, SIDE_SERVER);
        memset(&challenge, 0, sizeof challenge);
        challenge_size = from64tobits(reinterpret_cast<char*>(&challenge), offer + 5, sizeof challenge);
    }
    // A missing answer, another scheme, or Base64 that decodes to nothing ends the handshake with
    // the request restored and 0.
    if (challenge_size <= 0) {
        putlog(LOG_ADVICE, "error in NTLM forwarding");
        request_restore(connection, saved);
        return 0;
    }

    tSmbNtlmAuthResponse authenticate;
    pthread_mutex_lock(&ntlm_mutex);
    buildSmbNtlmAuthResponse(&challenge, &authenticate,
                             connection->parent_user != NULL ? connection->parent_user : "",
                             connection->parent_password != NULL ? connection->parent_password : "");
    pthread_mutex_unlock(&ntlm_mutex);
    parent_auth_set(connection,
                    credential_text("NTLM", reinterpret_cast<const unsigned char*>(&authenticate),
                                    SmbLength(&authenticate)));
    // The restore happens before the final send, so the authenticate message goes with the
    // original method and length, and the caller then sends the body.
    request_restore(connection, saved);
    send_to_parent(connection);
    return 1;
}

// Puts Basic credentials from the request's own user and password into its Authorization header
// for one send, then frees and clears them so later sends carry none.
int authenicate_basic_response(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    free(request->authorization);
    request->authorization = basic_credentials(request->user, request->password);
    header_send(request, connection, SIDE_SERVER, HEADER_SEND_ORIGIN);
    free(request->authorization);
    request->authorization = NULL;
    return 1;
}
