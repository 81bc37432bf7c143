#include "auth/access.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "auth/ldap.h"
#include "auth/password_cache.h"
#include "auth/profiles.h"
#include "config/xml_document.h"
#include "core/atom.h"
#include "core/daemon.h"
#include "core/extensions.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/regexp.h"
#include "filter/rules.h"
#include "http/header.h"
#include "http/protocol.h"
#include "iface/stats.h"
#include "net/connection.h"

AccessSection* access_section = nullptr;

namespace {

// Field positions of a rule entry.
enum {
    A_ENABLED, A_COMMENT, A_LOG, A_LDAP_NAMES, A_INTERFACES, A_ADDRESSES, A_AUTHENTICATE,
    A_USER, A_PASSWORD, A_ACCESS, A_BYPASS, A_INTERFACE_USER, A_INTERFACE_PASSWORD,
    A_PROFILES,
};

// Global field positions.
enum { G_ALLOW_FIRST, G_NTLM, G_TRUSTED_PROXIES };

// Most characters of "name@address" kept in CONNECTION_T::user.
const size_t CONNECTION_USER_MAX = 511;

// Most characters of the address part of an "interfaces" item: a dotted
// IPv4 address. A longer part names no listener.
const size_t INTERFACE_ADDRESS_MAX = 15;

Stats* stats_share(Stats* stats) {
    stats->New();
    return stats;
}

// CONNECTION_T::user := "<name>@<address>", cut to CONNECTION_USER_MAX.
void connection_user_set(CONNECTION_T* connection, const char* name, const char* address) {
    char text[CONNECTION_USER_MAX + 1];
    snprintf(text, sizeof text, "%s@%s", name, address != NULL ? address : "");
    free(connection->user);
    connection->user = xstrdup(text);
    if (connection->user == NULL)
        FATAL_ALLOC("src/access", static_cast<unsigned>(strlen(text) + 1));
}

// The directory names looked up for a name that was not verified must not
// scope anything of the request.
void forget_directory_names(CONNECTION_T* connection) {
    connection->dn_parts.clear();
    connection->user_groups.clear();
}

// One "interfaces" item against the listener that accepted the client.
bool interface_fits(const std::string& item, const CONNECTION_T* connection) {
    if (item == "*:*")
        return true;
    size_t colon = item.find(':');
    if (colon == std::string::npos)
        return false;
    const char* port = item.c_str() + colon + 1;
    if (*port != '*' && strtol(port, NULL, 10) != connection->port)
        return false;
    std::string address = item.substr(0, colon);
    if (address == "*")
        return true;
    if (address.size() > INTERFACE_ADDRESS_MAX)
        return false;
    return connection->interface_ip != NULL && address == connection->interface_ip;
}

bool interfaces_fit(const StringList& interfaces, const CONNECTION_T* connection) {
    if (interfaces.empty())
        return true;
    for (const std::string& item : interfaces)
        if (interface_fits(item, connection))
            return true;
    return false;
}

bool negates_a_name(const StringList& names) {
    for (const std::string& name : names)
        if (!name.empty() && name[0] == '!')
            return true;
    return false;
}

} // namespace

// ---- Access -----------------------------------------------------------------

Access::Access()
    : enabled(1), log(0), authenticate(0), access(0xFFFFFFFFu), bypass(0), user_regex(NULL),
      stats(userstats_init()) {}

Access::Access(const Item& item)
    : enabled(item.fields[A_ENABLED].value),
      comment(item.fields[A_COMMENT].text),
      log(item.fields[A_LOG].value),
      ldap_names(item.fields[A_LDAP_NAMES].list),
      interfaces(item.fields[A_INTERFACES].list),
      addresses(item.fields[A_ADDRESSES].iplist),
      authenticate(item.fields[A_AUTHENTICATE].value),
      user(item.fields[A_USER].text),
      password(item.fields[A_PASSWORD].text),
      access(static_cast<unsigned>(item.fields[A_ACCESS].value)),
      bypass(static_cast<unsigned>(item.fields[A_BYPASS].value)),
      interface_user(item.fields[A_INTERFACE_USER].text),
      interface_password(item.fields[A_INTERFACE_PASSWORD].text),
      profiles(item.fields[A_PROFILES].list),
      user_regex(NULL),
      stats(userstats_init()) {
    compile();
}

Access::Access(const Access& other)
    : enabled(other.enabled), comment(other.comment), log(other.log),
      ldap_names(other.ldap_names), interfaces(other.interfaces), addresses(other.addresses),
      authenticate(other.authenticate), user(other.user), password(other.password),
      access(other.access), bypass(other.bypass), interface_user(other.interface_user),
      interface_password(other.interface_password), profiles(other.profiles),
      user_regex(NULL), stats(stats_share(other.stats)) {
    compile();
}

Access::~Access() {
    if (user_regex != NULL)
        reg_free(user_regex);
    atom_release(stats);
}

// The user text is a pattern only for a rule that authenticates; for any
// other rule it is a literal name, which need not be a valid pattern.
void Access::compile() {
    if (authenticate && !user.empty())
        user_regex = reg_compile(user.c_str(), REGEXP_ICASE);
}

// ---- AccessSection ----------------------------------------------------------

AccessSection::AccessSection() : Section("access", SECTION_RWLOCK) {
    allow_first = &global_field(G_ALLOW_FIRST, FIELD_BOOL).value;
    ntlm_enabled = &global_field(G_NTLM, FIELD_BOOL).value;
    trusted_proxies = &global_field(G_TRUSTED_PROXIES, FIELD_IP_RANGE_LIST).iplist;
    const std::vector<int> rule_types = {
        FIELD_BOOL,        FIELD_STRING,        FIELD_BOOL,   FIELD_STRING_LIST,
        FIELD_STRING_LIST, FIELD_IP_RANGE_LIST, FIELD_BOOL,   FIELD_STRING,
        FIELD_STRING,      FIELD_STRING_SELECT_MANY,          FIELD_STRING_SELECT_MANY,
        FIELD_STRING,      FIELD_STRING,        FIELD_STRING_LIST,
    };
    subsection_at(0, rule_types);
    subsection_at(1, rule_types);
    processors.Add(access_auth, PROCESSOR_AUTH);
}

AccessSection::~AccessSection() {
    allow.clear();
    deny.clear();
}

void AccessSection::update() {
    // Refuse the entries before anything is rebuilt: an authenticating rule
    // whose pattern does not compile would otherwise admit every name.
    for (size_t list = 0; list < 2; list++)
        for (const Item& item : subsections[list].items)
            if (item.fields[A_AUTHENTICATE].value)
                item.pattern_check(A_USER);
    generation++;
    allow.clear();
    deny.clear();
    for (const Item& item : subsections[0].items)
        allow.emplace_back(item);
    for (const Item& item : subsections[1].items)
        deny.emplace_back(item);
}

// A rule asks for an interface login only when it names both the user and
// the password; with one of them alone the interface right opens every
// page, and the configuration says otherwise at a glance.
StringList AccessSection::notices() const {
    StringList said;
    read_lock();
    size_t number = 0;
    for (const Access& rule : allow) {
        ++number;
        if (rule.enabled == 0 || (rule.access & ACCESS_INTERFACE) == 0 ||
            rule.interface_user.empty() == rule.interface_password.empty())
            continue;
        said.push_back("section access, allow rule " + std::to_string(number) +
                       (rule.comment.empty() ? "" : " (" + xml_name_shown(rule.comment) + ")") +
                       ": " +
                       (rule.interface_password.empty()
                            ? "interface-user is set but interface-password is empty"
                            : "interface-password is set but interface-user is empty") +
                       ", so the rule asks for no login: the web interface is reachable "
                       "without a login for the clients of this rule");
    }
    unlock();
    return said;
}

std::string AccessSection::client_name(const CONNECTION_T* connection) const {
    read_lock();
    const char* address = client_address(connection);
    std::string name = address != NULL ? address : "";
    unlock();
    return name;
}

const char* AccessSection::client_address(const CONNECTION_T* connection) const {
    const char* forwarded =
        connection->request != NULL ? connection->request->x_forwarded_for : NULL;
    if (forwarded == NULL || connection->client_ip == NULL || trusted_proxies->empty())
        return connection->client_ip;
    try {
        if (trusted_proxies->has(connection->client_ip))
            return forwarded;
    } catch (const ConfigError&) {
        // A client address that is no dotted address is no trusted proxy.
    }
    return connection->client_ip;
}

bool AccessSection::rule_matches(const Access& rule, CONNECTION_T* connection,
                                 const char* user, const char* password, bool refusing,
                                 bool& gave_up) const {
    if (rule.enabled == 0)
        return false;
    if (!interfaces_fit(rule.interfaces, connection))
        return false;

    if (!rule.addresses.empty()) {
        bool hit = false;
        const char* address = client_address(connection);
        if (address != connection->client_ip) {
            try {
                hit = rule.addresses.has(address) == 1;
            } catch (const ConfigError&) {
                putlog(LOG_ERROR, "malformatted xforwardedfor header: %s", address);
            }
        }
        if (!hit) {
            try {
                hit = rule.addresses.has(connection->client_ip) == 1;
            } catch (const ConfigError&) {
                putlog(LOG_ERROR, "malformatted connection ip: %s", connection->client_ip);
                return false;
            }
        }
        if (!hit)
            return false;
    }

    if (rule.authenticate) {
        if (user == NULL)
            return true;
        // Without its compiled pattern the rule cannot tell names apart:
        // it admits none rather than every one.
        if (!rule.user.empty()) {
            if (rule.user_regex == NULL)
                return false;
            // A name on which the search gives up is taken as the refusing
            // side takes it: a deny rule fits it, an allow rule does not.
            if (!rule_pattern_holds(reg_search(rule.user_regex, user, strlen(user)),
                                    refusing ? RULE_LIST_DENY : RULE_LIST_ALLOW, gave_up))
                return false;
        }
        if (directory_names_find(connection->user_groups, rule.ldap_names))
            return true;
        // The DN parts are asked again only for a list of plain names: when
        // the list negates a name, the groups have refused the user on it,
        // and the DN parts (which lack the group names) must not undo that.
        return !negates_a_name(rule.ldap_names) &&
               directory_names_find(connection->dn_parts, rule.ldap_names);
    }

    if (rule.user.empty()) {
        // A deny rule that names nobody refuses everybody: credentials,
        // whatever they say, must not lift a refusal that a client without
        // them gets.
        if (refusing)
            return true;
        if (user != NULL)
            return false;
    } else if (user != NULL && rule.user != user) {
        return false;
    }
    return rule.password.empty() || password == NULL || rule.password == password;
}

// Whether a rule's verdict depends on who the user is: its user text, or
// (for a rule that authenticates) the directory names the user must carry.
// Such a rule cannot judge a client that has not said who it is.
static bool judges_the_user(const Access& rule) {
    if (rule.authenticate)
        return !rule.user.empty() || !rule.ldap_names.empty();
    return !rule.user.empty();
}

// Whether a client that the rule admits without credentials is asked for a
// login: the rule authenticates, or names a user and a password.
static bool asks_login(const Access& rule) {
    return rule.authenticate || (!rule.user.empty() && !rule.password.empty());
}

AccessSection::Verdict AccessSection::match(CONNECTION_T* connection, const char* user,
                                            const char* password) {
    bool gave_up = false;
    auto fits = [&](const Access& rule, bool refusing) {
        return rule_matches(rule, connection, user, password, refusing, gave_up);
    };
    auto first_match = [&](const std::list<Access>& rules, bool refusing) -> const Access* {
        for (const Access& rule : rules)
            if (fits(rule, refusing))
                return &rule;
        return NULL;
    };
    // After a deny rule refused the client: true when every deny rule that
    // fits judged the user by name, so that the refusal is of this user
    // alone (an address or listener refusal refuses whoever logs in).
    auto refused_by_name_alone = [&]() {
        for (const Access& rule : deny)
            if (!judges_the_user(rule) && fits(rule, true))
                return false;
        return true;
    };

    Verdict verdict;
    if (*allow_first) {
        const Access* admitting = first_match(allow, false);
        const Access* refusing = NULL;
        if (admitting != NULL) {
            for (const Access& rule : deny) {
                // Without credentials a rule that judges the user cannot
                // judge yet: when the admitting rule asks for a login, the
                // client is challenged, and the rule judges the user who
                // logs in. Else it refuses, as no login will ever show
                // that the client is not the user it names.
                if (user == NULL && judges_the_user(rule) && asks_login(*admitting))
                    continue;
                if (fits(rule, true)) {
                    refusing = &rule;
                    break;
                }
            }
        }
        verdict.chosen = refusing == NULL ? admitting : NULL;
        if (refusing != NULL && user != NULL && asks_login(*admitting) &&
            refused_by_name_alone())
            verdict.verifier = admitting;
    } else {
        const Access* refusing = first_match(deny, true);
        verdict.chosen = refusing == NULL ? &default_rule : first_match(allow, false);
        if (verdict.chosen == NULL && user != NULL && refusing->authenticate &&
            refused_by_name_alone())
            verdict.verifier = refusing;
    }
    // The callers hold the lock while they match: this line is written
    // under it, as the other lines of the match are.
    if (gave_up)
        rule_gave_up_log(connection, "access rules");
    return verdict;
}

const Access* AccessSection::check(CONNECTION_T* connection, const char* user,
                                   const char* password) {
    return match(connection, user, password).chosen;
}

// The bypass bits of the connection belong to the rule and the user that
// earned them: a request of another rule (another client behind a trusted
// proxy, a rebuilt configuration) or of another user starts from its rule's
// bits alone, never from what an earlier "bypass" command granted someone
// else.
static void bypass_claim(CONNECTION_T* connection, const Access* rule, unsigned generation,
                         const char* user) {
    const char* name = user != NULL ? user : "";
    if (connection->bypass_rule != rule || connection->bypass_generation != generation ||
        connection->bypass_user != name) {
        connection->bypass = 0;
        connection->bypass_rule = rule;
        connection->bypass_generation = generation;
        connection->bypass_user = name;
    }
    connection->bypass |= rule->bypass;
}

void AccessSection::setup(CONNECTION_T* connection, const Access* rule, const char* user) {
    // The request is anonymous until a name is verified for it: a name an
    // earlier request of the connection verified never names this one.
    connection_user_set(connection, "anonymous", client_address(connection));
    if (asks_login(*rule))
        connection->auth_flags |= CONN_AUTH_REQUIRED;

    connection->profiles.clear();
    for (const std::string& name : rule->profiles) {
        if (std::find(connection->profiles.begin(), connection->profiles.end(), name) !=
            connection->profiles.end())
            continue;
        connection->profiles.push_back(name);
        if (rule->log == 1)
            rule->profiles.show_p("Added", name);
    }

    bypass_claim(connection, rule, generation, user);
    connection->access = rule->access;
    connection->interface_user = rule->interface_user;
    connection->interface_password = rule->interface_password;

    atom_release(connection->user_stats);
    connection->user_stats = stats_share(rule->stats);
}

// Whether the NTLM or Negotiate relay verified this very name on the
// connection.
static bool relay_verified(const CONNECTION_T* connection, const char* user) {
    return connection->auth_host_state == AUTH_HOST_AUTHENTICATED &&
           connection->auth_host_user != NULL && strcmp(connection->auth_host_user, user) == 0;
}

// A login that failed because the directory could not tell: said so, with
// what PAM answered in its place when it was asked; nothing is cached.
static void directory_unreachable(const CONNECTION_T* connection, const char* user,
                                  const std::string& pam_answer) {
    putlog(LOG_WARNING,
           "security: [IP:%s] directory unreachable: login of %s not verified, nothing cached%s%s",
           connection->client_ip, user,
           pam_answer.empty() ? "" : "; PAM answered ", pam_answer.c_str());
}

AccessSection::Proof AccessSection::proof_at_hand(const CONNECTION_T* connection,
                                                  const char* user, const char* password) const {
    const char* ip = connection->client_ip;
    if (user[0] == '\0' || password[0] == '\0' || strlen(user) > ACCESS_CREDENTIAL_MAX ||
        strlen(password) > ACCESS_CREDENTIAL_MAX) {
        putlog(LOG_WARNING,
               "security: [IP:%s] authentication failed either username or password is more "
               "than 510 characters",
               ip);
        return PROOF_FAILED;
    }

    // The relay has verified this connection, but only for the name it
    // verified: Basic credentials for any other name are checked as usual.
    if (relay_verified(connection, user))
        return PROOF_HELD;

    if (authflag == 0) {
        int cached = check_password_cache(user, password);
        if (cached == PASSWORD_CACHE_GOOD)
            return PROOF_HELD;
        if (cached == PASSWORD_CACHE_BAD) {
            putlog(LOG_WARNING, "security: [IP:%s] password cache: authentication failed for %s",
                   ip, user);
            return PROOF_FAILED;
        }
    }
    return PROOF_UNKNOWN;
}

AccessSection::Proof AccessSection::proof_from_peer(CONNECTION_T* connection, const char* user,
                                                    const char* password, int directory_names) {
    const char* ip = connection->client_ip;
    if (directory_names <= 1) {
        int code = auth_pam(user, password);
        if (code != 0) {
            // PAM's refusal says nothing of a directory user whom the
            // directory could not be asked about: it is not cached, and the
            // log says why the login failed.
            if (directory_names == DN_DIRECTORY_UNREACHABLE)
                directory_unreachable(connection, user, pam_result_text(code));
            else
                display_pam_msg(code, user, password);
            return PROOF_FAILED;
        }
        putlog(LOG_SECURITY, "[IP:%s] PAM: authentication succeeded for %s", ip, user);
        update_password_cache(user, password, PASSWORD_CACHE_GOOD);
        return PROOF_HELD;
    }

    int code = auth_ldap(user, password, connection);
    if (code == LDAP_AUTH_ACCEPTED) {
        putlog(LOG_SECURITY, "[IP:%s] LDAP: authentication succeeded for %s", ip, user);
        update_password_cache(user, password, PASSWORD_CACHE_GOOD);
        return PROOF_HELD;
    }
    // Only a refused password is remembered; a directory that could not be
    // asked says nothing about the pair.
    if (code == LDAP_AUTH_WRONG)
        update_password_cache(user, password, PASSWORD_CACHE_BAD);
    else if (code == LDAP_AUTH_UNREACHABLE)
        directory_unreachable(connection, user, "");
    return PROOF_FAILED;
}

// A name that was not verified scopes nothing and never becomes the
// connection's user: the record names the client as anonymous. The caller
// holds the read lock.
void AccessSection::unverified(CONNECTION_T* connection) const {
    forget_directory_names(connection);
    connection_user_set(connection, "anonymous", client_address(connection));
}

AccessSection::LoginPlan AccessSection::login_plan(CONNECTION_T* connection, const char* user,
                                                   const char* password) {
    LoginPlan plan;
    plan.verdict = match(connection, user, password);
    if (plan.verdict.chosen == NULL && plan.verdict.verifier != NULL)
        return plan;
    plan.rule = plan.verdict.chosen;
    // The built-in default rule names nobody: reaching it with credentials
    // proves nothing about them, so the request is matched as one without
    // them (where a deny rule may still refuse it). Only a name the relay
    // has verified keeps it.
    plan.unproven = plan.rule == &default_rule && !relay_verified(connection, user);
    if (plan.unproven) {
        // A client without credentials may be asked for a login there (a
        // deny rule that asks for one and names someone else, then an allow
        // rule that asks for one): these credentials answer that rule, and
        // only its own test of them admits the name. Else the client would
        // be asked for a login that no answer can satisfy.
        const Access* asking = check(connection, NULL, NULL);
        bool gave_up = false;
        if (asking != NULL && asks_login(*asking) &&
            rule_matches(*asking, connection, user, password, false, gave_up)) {
            plan.rule = asking;
            plan.unproven = false;
        }
        if (gave_up)
            rule_gave_up_log(connection, "access rules");
    }
    return plan;
}

bool AccessSection::needs_proof(const LoginPlan& plan) {
    if (plan.verdict.chosen == NULL && plan.verdict.verifier != NULL)
        return plan.verdict.verifier->authenticate != 0;
    return plan.rule != NULL && !plan.unproven && plan.rule->authenticate != 0;
}

bool AccessSection::check_and_setup(CONNECTION_T* connection, const char* user,
                                    const char* password) {
    if (user == NULL || password == NULL)
        return check_and_setup(connection);
    int directory_names = set_connection_dn(user, connection);

    read_lock();
    LoginPlan plan = login_plan(connection, user, password);
    Proof proof = PROOF_UNKNOWN;
    if (needs_proof(plan)) {
        proof = proof_at_hand(connection, user, password);
        if (proof == PROOF_UNKNOWN) {
            // PAM or the directory may take long: nothing waits for them
            // behind this lock (a Load, and every request behind the Load).
            unsigned rules_seen = generation;
            unlock();
            proof = proof_from_peer(connection, user, password, directory_names);
            read_lock();
            // A Load replaced the rules meanwhile: the plan's rules are
            // gone. The verdict on the name and password still holds; the
            // request is matched again under the rules now in force.
            if (generation != rules_seen)
                plan = login_plan(connection, user, password);
        }
    }

    const Verdict& verdict = plan.verdict;
    if (verdict.chosen == NULL && verdict.verifier != NULL) {
        // A deny rule refused this name. The login is checked first, by the
        // rule that asked for it: a wrong password is challenged again like
        // any other, and only the user it proves is refused.
        bool proven = !verdict.verifier->authenticate || proof == PROOF_HELD;
        unverified(connection);
        if (!proven) {
            connection->auth_flags |= CONN_AUTH_REQUIRED;
            unlock();
            return true;
        }
        connection->access = 0;
        unlock();
        // The relay path says so in its own words.
        if (!relay_verified(connection, user))
            putlog(LOG_SECURITY, "warn: [IP:%s] access restrictions: blocked user[%s]",
                   connection->client_ip, user);
        refused(connection, user);
        return false;
    }
    const Access* rule = plan.rule;
    bool unproven = plan.unproven;
    if (rule != NULL && !unproven) {
        // A rule without authentication verifies a name only by naming it
        // itself (or by a relay login for that name).
        if (rule->authenticate) {
            if (proof != PROOF_HELD) {
                connection->auth_flags |= CONN_AUTH_REQUIRED;
                unverified(connection);
                unlock();
                return true;
            }
        } else {
            putlog(LOG_DEBUG, "security: [IP:%s] authentication succeeded for %s",
                   connection->client_ip, user);
        }
        setup(connection, rule, user);
        bypass_check(connection);
        if (profile_section != NULL)
            profile_section->profiles_update(connection);
        connection->auth_flags &= ~CONN_AUTH_REQUIRED;
        const char* address = client_address(connection);
        std::string kept = address != NULL ? address : "";
        unlock();
        connection_user_set(connection, user, kept.c_str());
        return true;
    }

    // No rule verified these credentials: the name is not verified, and
    // the request gets no more than it would without them.
    unverified(connection);
    if (unproven ||
        (connection->request != NULL && connection->request->proxy_authorization != NULL)) {
        rule = check(connection, NULL, NULL);
        if (rule != NULL) {
            setup(connection, rule);
            unlock();
            return true;
        }
        // Refused without credentials too: refused as such a request is,
        // before anything else of the road answers it. No right is left.
        connection->access = 0;
        unlock();
        refused(connection);
        return false;
    }
    connection->auth_flags |= CONN_AUTH_REQUIRED;
    unlock();
    putlog(LOG_WARNING, "security: [IP:%s] authentication failed for %s@%s",
           connection->client_ip, user, connection->client_ip);
    return true;
}

bool AccessSection::check_and_setup(CONNECTION_T* connection) {
    read_lock();
    const Access* rule = check(connection, NULL, NULL);
    if (rule != NULL) {
        setup(connection, rule);
        unlock();
        return true;
    }
    unlock();
    refused(connection);
    return false;
}

void AccessSection::refused(CONNECTION_T* connection, const char* user) const {
    putlog(LOG_SECURITY, "[IP:%s] access policy has refused connection on port %d",
           connection->client_ip, connection->port);
    record_access_answer(connection, 403, "access policy restrictions", user);
}

bool AccessSection::is_ntlm_enabled() const {
    read_lock();
    bool enabled = *ntlm_enabled != 0;
    unlock();
    return enabled;
}
