// The web interface's login, its session cookie and the Referer guard.
#include "iface/interface_login.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "auth/base64.h"
#include "config/general.h"
#include "core/daemon.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/misc.h"
#include "filter/cookie_filter.h"
#include "http/header.h"
#include "iface/cgimap.h"
#include "iface/html.h"
#include "iface/interface.h"
#include "iface/login_sessions.h"
#include "net/connection.h"

namespace {

// The name under which set_login_cookie stores the session token and session_tokens looks for it;
// the two must agree, or no browser's cookie is ever found again.
const char LOGIN_COOKIE[] = "login";

// Longest "user:password" taken from a Basic authorization.
const size_t BASIC_CREDENTIALS_MAX = 1023;

// Lengths are compared first, so a pair of different lengths is refused without reading the bytes;
// CRYPTO_memcmp then takes the same time wherever the bytes differ.
bool same_secret(const std::string& given, const std::string& expected) {
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// interface_login, interface_export_allowed and the session calls all use this key, so a session
// opened by the form also serves "/xml" and "/ldapcache" for the same credentials.
std::string credentials_key(const CONNECTION_T* connection) {
    return login_credentials_key(connection->interface_user, connection->interface_password);
}

// The values of every "login" pair of the request's Cookie lines.
std::vector<std::string> session_tokens(const CONNECTION_T* connection) {
    // A request with no parsed header yields no tokens, and so no session.
    std::vector<std::string> tokens;
    if (connection->request == nullptr)
        return tokens;
    // A request may carry several Cookie lines and several "login" pairs; every value is
    // collected, and the callers try each in turn until one renews.
    for (const HTTP_HEADER& line : connection->request->lines) {
        if (strcasecmp(line.name.c_str(), "Cookie") != 0)
            continue;
        CookieHeader cookie(line.value);
        for (const auto& pair : cookie.pairs)
            if (pair.first == LOGIN_COOKIE)
                tokens.push_back(pair.second);
    }
    return tokens;
}

// Adds "Set-Cookie: login=<token>; path=/; expires=<GMT>; HttpOnly;
// SameSite=Strict". The
// browser forgets the cookie at `expires` (real universal time).
void set_login_cookie(HEADER* response, const std::string& token, time_t expires) {
    CookieHeader cookie;
    cookie.pairs.emplace_back(LOGIN_COOKIE, token);
    cookie.path = "/";
    cookie.has_path = true;
    // When gmtime_r fails, no expiry is written and the cookie lasts until the browser closes.
    // Logout passes 0, which gives 1970-01-01, a time already past, so the browser drops the
    // cookie.
    cookie.has_expiry = gmtime_r(&expires, &cookie.expiry) != nullptr;
    // Out of reach of scripts, and never sent with a request that another
    // site's page starts (a form, an image, a frame).
    cookie.flags.push_back("HttpOnly");
    cookie.flags.push_back("SameSite=Strict");
    response->lines.push_back(HTTP_HEADER{1, "Set-Cookie", cookie.Build()});
}

// The rule's credentials given as "Authorization: Basic ...".
bool basic_credentials_match(const CONNECTION_T* connection) {
    // The request is read without a null check here; interface_export_allowed reads it too.
    const char* authorization = connection->request->authorization;
    if (authorization == nullptr || strncasecmp(authorization, "Basic ", 6) != 0)
        return false;
    const char* encoded = authorization + 6;
    while (*encoded == ' ')
        encoded++;
    // The decoded credentials are bounded by this buffer, and every exit below wipes it.
    char decoded[BASIC_CREDENTIALS_MAX];
    int length = from64tobits(decoded, encoded, sizeof decoded);
    // A length of zero (an empty or undecodable value) is a mismatch, like a negative one.
    if (length <= 0) {
        OPENSSL_cleanse(decoded, sizeof decoded);
        return false;
    }
    std::string plain(decoded, static_cast<size_t>(length));
    OPENSSL_cleanse(decoded, sizeof decoded);
    // Only the first colon splits the pair, so the user name cannot hold ':' but the password can:
    // "admin:a:b" gives user "admin" and password "a:b".
    size_t colon = plain.find(':');
    bool match = colon != std::string::npos &&
                 plain.compare(0, colon, connection->interface_user) == 0 &&
                 same_secret(plain.substr(colon + 1), connection->interface_password);
    OPENSSL_cleanse(&plain[0], plain.size());
    return match;
}

// Neither the name nor the password is logged: a password typed into the
// name field would end up in the log.
void login_failed(const CONNECTION_T* connection) {
    putlog(LOG_SECURITY, "[IP:%s] web interface login failed", connection->client_ip);
}

// Whether the referer begins with "http://" and the name, followed by ':'
// or '/'.
bool referer_names(const char* referer, const std::string& name) {
    // An empty name, as when no proxy host is known, never matches.
    if (name.empty())
        return false;
    char candidate[128];
    snprintf(candidate, sizeof candidate, "http://%s", name.c_str());
    size_t length = strlen(candidate);
    return strncasecmp(referer, candidate, length) == 0 &&
           (referer[length] == ':' || referer[length] == '/');
}

} // namespace

std::string interface_proxy_host() {
    // -H (proxyhost) wins over the general section's host name; with neither, the name is empty
    // and referer_names rejects it.
    std::string name = proxyhost[0] != '\0'
                           ? std::string(proxyhost)
                           : (general_section != nullptr ? general_section->hostname_get() : "");
    if (name.size() > 255)
        name.resize(255);
    return name;
}

bool interface_login_required(const CONNECTION_T* connection) {
    // A rule naming only a user, or only a password, asks for no login at all.
    return !connection->interface_user.empty() && !connection->interface_password.empty();
}

bool interface_export_allowed(CONNECTION_T* connection) {
    if (!interface_login_required(connection))
        return true;
    // Basic credentials are tried before the session cookies, so a slave that sends them needs no
    // cookie.
    if (basic_credentials_match(connection))
        return true;
    std::string key = credentials_key(connection);
    time_t now = login_clock();
    for (const std::string& token : session_tokens(connection))
        if (login_session_renew(token, key, now))
            return true;
    // A slave logs in with Basic credentials: a wrong pair (or credentials
    // of any other shape) is a failed login like a wrong form, so that
    // guessing shows in the log.
    if (connection->request->authorization != nullptr)
        login_failed(connection);
    return false;
}

void interface_logout(CONNECTION_T* connection, HEADER* response) {
    // Every session the request names is closed, not only the first live one.
    for (const std::string& token : session_tokens(connection))
        login_session_close(token);
    set_login_cookie(response, "", 0);
}

const char* const LOGIN_REFUSED = "The user name or password was wrong.";

void interface_login_form(Filebuf* page, const char* action, const char* notice) {
    if (notice != nullptr)
        html_notice(page, notice);
    page->Addf("<table class=\"bigdialog\">\n<form action=\"");
    html_add(page, action);
    page->Addf("\" method=\"POST\">\n"
               "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Web interface "
               "login</td></tr>\n"
               "<tr><td>Username</td><td><input type=\"text\" name=\"username\" "
               "size=\"80\"></td></tr>\n"
               "<tr><td>Password</td><td><input type=\"password\" name=\"password\" "
               "size=\"80\"></td></tr>\n"
               "<tr><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
               "</form>\n</table>\n");
}

bool interface_login(CONNECTION_T* connection, CGIMap& arguments, HEADER* response,
                     Filebuf* page) {
    // Cleared first, so that a page answered with the login form carries no token left by an
    // earlier request on this connection.
    connection->interface_session.clear();
    if (!interface_login_required(connection))
        return true;
    std::string key = credentials_key(connection);
    time_t now = login_clock();
    time_t expires = time(nullptr) + LOGIN_SESSION_LIFETIME;
    // A live session wins over posted arguments, so a logged-in administrator never sees the form
    // again; each page renews both the session and the cookie's expiry.
    for (const std::string& token : session_tokens(connection)) {
        if (login_session_renew(token, key, now)) {
            set_login_cookie(response, token, expires);
            connection->interface_session = token;
            return true;
        }
    }
    auto user = arguments.find("username");
    auto password = arguments.find("password");
    const char* notice = nullptr;
    // With neither field posted, as on a first visit, the form is shown without a notice and
    // nothing is logged.
    if (user != arguments.end() || password != arguments.end()) {
        if (user != arguments.end() && password != arguments.end() &&
            user->second == connection->interface_user &&
            same_secret(password->second, connection->interface_password)) {
            std::string token = login_session_open(key, now);
            // An empty token means no session could be opened (see the log message below); the
            // form is shown again with a notice rather than refused.
            if (!token.empty()) {
                set_login_cookie(response, token, expires);
                connection->interface_session = token;
                return true;
            }
            putlog(LOG_ERROR, "[IP:%s] web interface login: no random bytes for a session token",
                   connection->client_ip);
            notice = "The login could not be completed (no session could be opened); "
                     "see the error log.";
        } else {
            login_failed(connection);
            notice = LOGIN_REFUSED;
        }
    }
    // The form posts back to the page that was asked for, so the login lands there; a request
    // without a path posts to "/".
    interface_login_form(page,
                         connection->request->path != nullptr ? connection->request->path : "/",
                         notice);
    return false;
}

int interface_check_referer(CONNECTION_T* connection) {
    const char* referer = connection->request->referer;
    // A request without a Referer is refused and logged; see interface.h for what the caller then
    // shows.
    if (referer == nullptr) {
        putlog(LOG_SECURITY, "web interface request without referer");
        return 0;
    }
    // The interface host and the proxy's own host name are both accepted.
    if (referer_names(referer, INTERFACE_HOSTNAME) || referer_names(referer, interface_proxy_host()))
        return 1;
    putlog(LOG_SECURITY, "web interface request from invalid referer (%s)", referer);
    return 0;
}
