// The web interface's login: what interface_handle_request needs besides
// interface_login and interface_check_referer (interface.h).
//
// Contract:
// - Credentials are the matching access rule's interface user and password
//   (CONNECTION_T::interface_user, interface_password); a rule that names
//   neither asks for no login.
// - A session is found through the request's "login" cookie; user names and
//   passwords are compared whole, byte for byte, the password in constant
//   time; no credential or token is ever logged.
// - Nothing here writes to the client: answers go into the given header
//   and page.
// - Every failed login is logged once (LOG_SECURITY, "[IP:<client>] web
//   interface login failed"): a login form posted with a name or password
//   that does not match (answered with the form and LOGIN_REFUSED), and
//   credentials for the documents for other instances that do not match
//   (a slave logs in with Basic credentials). Neither the name nor the password is logged,
//   since a password typed into the name field would end up in the log.
#pragma once

#include <string>

struct CONNECTION_T;
struct HEADER;
class Filebuf;

// The proxy's host name: -H, else the general section's host name; at most
// 255 characters.
std::string interface_proxy_host();

// True when the rule names an interface user and password.
bool interface_login_required(const CONNECTION_T* connection);

// True when the documents for other instances may be sent: no login
// required, a live session cookie (renewed), or the rule's credentials
// as "Authorization: Basic". Credentials that do not match are a failed
// login (logged).
bool interface_export_allowed(CONNECTION_T* connection);

// Ends the sessions named by the request's "login" cookies and adds the
// line that deletes the cookie in the browser to `response`.
void interface_logout(CONNECTION_T* connection, HEADER* response);

// Appends the login form posting to `action` (HTML-escaped here), under
// `notice` when one is given (why the last login did not succeed).
void interface_login_form(Filebuf* page, const char* action, const char* notice = nullptr);

// What the login form says after a name or password that does not match.
extern const char* const LOGIN_REFUSED;
