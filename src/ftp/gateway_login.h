// Whom the FTP gateway logs in as, and how it asks a browser for a login.
//
// Contract:
// - The login of a request the gateway serves: the user and password of
//   Basic credentials in its Authorization field (what a browser sends once
//   it has answered the gateway's challenge, and what curl -u sends), else
//   those of the URL, else the FTP section's default user. The Authorization
//   field wins over the URL: it is the client's answer to a login refused.
//   Other schemes in Authorization are no login for an FTP server and are
//   left alone.
// - ftp_credentials_settle puts the Authorization's credentials into
//   HEADER::user and HEADER::password before the session pool is asked, so
//   the pool's key, the login, the listing page's token and the caching of
//   anonymous downloads all see the same user.
// - Basic credentials that cannot be used (no Base64, no ':', a NUL, a user
//   name or password over URL_CREDENTIAL_MAX bytes) are answered at once
//   with 401 and the page "badauth", logged "ftp: [IP:%s] unusable Basic
//   credentials for %s" (the URL): nothing goes to the server.
// - Every 401 the gateway sends carries its challenge (ftp_challenge), as
//   RFC 9110 (15.5.2) requires: "Basic realm=\"FTP <host>\",
//   charset=\"UTF-8\"", the host followed by ":<port>" when the port is not
//   21, written as a quoted-string. The realm names the server, so a
//   browser keeps one login per FTP server; UTF-8 is how FTP servers take
//   names and passwords (RFC 2640), and how browsers then send them.
// - Neither the password nor the encoded credentials reach a log; the
//   decoded text is wiped once copied.
#pragma once

#include <string>

struct CONNECTION_T;
struct HEADER;

enum ftp_basic_result {
    FTP_BASIC_NONE,     // no Authorization, or another scheme than Basic
    FTP_BASIC_TAKEN,    // user and password filled in
    FTP_BASIC_UNUSABLE, // Basic, but nothing a login can use
};

// The user and password of an Authorization value "Basic <base64>" (the
// scheme in any case, RFC 9110 11.1), split at the first ':' (RFC 7617: a
// user name holds none, a password may). `user` and `password` are written
// only for FTP_BASIC_TAKEN.
ftp_basic_result ftp_basic_credentials(const char* authorization, std::string* user,
                                       std::string* password);

// The value of the gateway's WWW-Authenticate field for the request's server.
std::string ftp_challenge(const HEADER* request);

// Before the gateway's session is opened: takes usable Basic credentials as
// the request's user and password (see the contract). False when it has
// answered the request (unusable credentials: 401, recorded).
bool ftp_credentials_settle(CONNECTION_T* connection);

// Answers with the page `name` like TemplateSection::send, the challenge
// added when the answer is a 401. 1 when sent.
int ftp_page_send(CONNECTION_T* connection, const char* name, int status);

// Answers a request the gateway refuses before any server is asked: the
// page `name` (ftp_page_send) and the record, the proxy's own answer
// (DIRECT/kestrivan), with `status` when no page went out.
void ftp_refusal_answer(CONNECTION_T* connection, const char* name, int status);
