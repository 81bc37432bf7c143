// Access rules and the authentication front end: the rule match over the
// allow and deny lists, what a rule grants a connection, the challenge
// header, and access_auth on a connection record with real PAM service
// files (pam_userdb, pam_deny) behind it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/access.h"
#include "auth/base64.h"
#include "auth/ldap.h"
#include "auth/password_cache.h"
#include "auth/profiles.h"
#include "config/general.h"
#include "core/access_log.h"
#include "core/atom.h"
#include "core/daemon.h"
#include "core/extensions.h"
#include "core/filebuf.h"
#include "core/global.h"
#include "http/header_io.h"
#include "iface/interface_login.h"
#include "iface/stats.h"
#include "iface/templates.h"
#include "support/net_test_support.h"
#include "support/pam_test_support.h"
#include "support/section_test_support.h"

using sectiontest::elements;

namespace {

using Fields = std::initializer_list<std::pair<std::string, std::string>>;

// One entry of the list ("allow" or "deny"), enabled unless the fields say.
std::string rule(const std::string& list, Fields fields) {
    std::string text = "<" + list + ">";
    bool enabled_given = false;
    for (const auto& field : fields)
        enabled_given = enabled_given || field.first == "enabled";
    if (!enabled_given)
        text += "<enabled>true</enabled>";
    return text + elements(fields) + "</" + list + ">";
}

std::string allow(Fields fields) {
    return rule("allow", fields);
}
std::string deny(Fields fields) {
    return rule("deny", fields);
}

std::string basic(const std::string& pair) {
    std::vector<char> text(base64_encoded_size(pair.size()));
    to64frombits(text.data(), reinterpret_cast<const unsigned char*>(pair.data()), pair.size());
    return std::string("Basic ") + text.data();
}

std::string proxy_request(const std::string& credentials = "",
                          const std::string& extra_lines = "") {
    std::string text = "GET http://www.example.com/page HTTP/1.1\r\nHost: www.example.com\r\n";
    if (!credentials.empty())
        text += "Proxy-Authorization: " + credentials + "\r\n";
    return text + extra_lines + "\r\n";
}

std::string origin_request(const std::string& host, const std::string& credentials) {
    return "GET /page HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: " + credentials +
           "\r\n\r\n";
}

// A client connection as the road holds it at the authentication stage.
struct Client {
    CONNECTION_T record{};

    explicit Client(const std::string& request, const char* ip = "127.0.0.1",
                    const char* listener = "127.0.0.1", int port = 3128) {
        record.client_ip = strdup(ip);
        record.interface_ip = strdup(listener);
        record.port = port;
        record.auth_host_state = AUTH_HOST_CHALLENGE;
        next(request);
    }
    ~Client() {
        end_request();
        free(record.client_ip);
        free(record.interface_ip);
        free(record.user);
        free(record.auth_host_user);
        if (record.user_stats != nullptr) {
            bool last = record.user_stats->Delete();
            if (last)
                delete record.user_stats;
        }
    }
    // The next request on the same connection (what lasts across requests,
    // such as CONN_AUTH_REQUIRED and the user, stays).
    void next(const std::string& request) {
        end_request();
        record.request = http_header_parse_request(request.c_str());
        ASSERT_NE(record.request, nullptr) << request;
    }
    void end_request() {
        http_header_free(record.request);
        http_header_free(record.response);
        record.request = record.response = nullptr;
        delete record.body;
        record.body = nullptr;
        record.profiles.clear();
        record.user_groups.clear();
        record.dn_parts.clear();
        record.access = 0;
    }
    std::string user() const { return record.user != nullptr ? record.user : "<none>"; }
    bool auth_required() const { return (record.auth_flags & CONN_AUTH_REQUIRED) != 0; }
    // The installed response as the client would receive its header.
    std::string response_text() const {
        if (record.response == nullptr)
            return "<none>";
        Filebuf out;
        header_send_context_t context;
        context.request = record.request;
        header_serialise(&out, record.response, context, HEADER_SEND_RESPONSE);
        return std::string(out.data, out.size);
    }
    CONNECTION_T* operator->() { return &record; }
    CONNECTION_T* get() { return &record; }
};

std::vector<std::string> names(const StringList& list) {
    return std::vector<std::string>(list.begin(), list.end());
}

using pamtest::test_global;

class AccessTest : public sectiontest::ShippedSectionTest {
protected:
    AccessSection* section = nullptr;

    void SetUp() override {
        ShippedSectionTest::SetUp();
        general_section = new GeneralSection();
        template_section = new TemplateSection();
        profile_section = new ProfileSection();
        section = new AccessSection();
        access_section = section;
        proxyhost[0] = '\0';
        sectiontest::load(*general_section,
                          "<general><hostname>proxy.example</hostname></general>");
        snprintf(slogfile, sizeof slogfile, "%s/access.log", dir.c_str());
        snprintf(elogfile, sizeof elogfile, "%s/extended.log", dir.c_str());
        authflag = 1; // no password cache unless a test turns it on
        password_cachesize = 8111;
        password_cachexpire = 600;
        global = test_global();
        global->password_cache = password_cache_create(8111);
    }
    void TearDown() override {
        password_cache_expire(global->password_cache, 0);
        free(global->password_cache->table);
        free(global->password_cache);
        global->password_cache = nullptr;
        ShippedSectionTest::TearDown();
    }

    // Loads the access section from its global values and entries.
    void configure(const std::string& body) {
        sectiontest::load(*section, "<access>" + body + "</access>");
    }

    // The comment of the rule the match picks: "default" for the default
    // rule, "refused" for none.
    std::string match(Client& client, const char* user = nullptr,
                      const char* password = nullptr) {
        section->read_lock();
        const Access* chosen = section->check(client.get(), user, password);
        section->unlock();
        if (chosen == nullptr)
            return "refused";
        if (chosen == &section->default_rule)
            return "default";
        return chosen->comment;
    }
};

// ---- The rule match ---------------------------------------------------------

TEST_F(AccessTest, OrderOfTheTwoLists) {
    const std::string anyone = "<comment>A</comment>";
    struct Case {
        const char* what;
        std::string config;
        const char* chosen;
    } cases[] = {
        {"allow first, no rules", "<allow-first>true</allow-first>", "refused"},
        {"allow first, allow matches", "<allow-first>true</allow-first>" + allow({{"comment", "A"}}),
         "A"},
        {"allow first, deny matches too",
         "<allow-first>true</allow-first>" + allow({{"comment", "A"}}) + deny({{"comment", "D"}}),
         "refused"},
        {"allow first, deny misses",
         "<allow-first>true</allow-first>" + allow({{"comment", "A"}}) +
             deny({{"comment", "D"}, {"addresses", "10.0.0.0-10.255.255.255"}}),
         "A"},
        {"allow first, the first matching allow rule wins",
         "<allow-first>true</allow-first>" +
             allow({{"comment", "off"}, {"enabled", "false"}}) +
             allow({{"comment", "far"}, {"addresses", "10.0.0.1"}}) + allow({{"comment", "A"}}) +
             allow({{"comment", "B"}}),
         "A"},
        {"deny first, no deny rule: the default even when an allow rule matches",
         "<allow-first>false</allow-first>" + allow({{"comment", "A"}}), "default"},
        {"deny first, deny matches, allow overrides",
         "<allow-first>false</allow-first>" + allow({{"comment", "A"}}) + deny({{"comment", "D"}}),
         "A"},
        {"deny first, deny matches, no allow rule",
         "<allow-first>false</allow-first>" + deny({{"comment", "D"}}), "refused"},
        {"deny first, deny matches, allow misses",
         "<allow-first>false</allow-first>" + deny({{"comment", "D"}}) +
             allow({{"comment", "A"}, {"addresses", "10.0.0.1"}}),
         "refused"},
    };
    for (const Case& c : cases) {
        configure(c.config);
        Client client(proxy_request());
        EXPECT_EQ(match(client), c.chosen) << c.what;
    }
}

TEST_F(AccessTest, ListeningInterfaces) {
    struct Case {
        const char* interfaces;
        bool fits;
    } cases[] = {
        {"", true},
        {"*:*", true},
        {"127.0.0.1:*", true},
        {"*:3128", true},
        {"127.0.0.1:3128", true},
        {"127.0.0.1:3128/x", true}, // the number at the start counts
        {"10.0.0.1:3128,127.0.0.1:3128", true},
        {"*:8080", false},
        {"127.0.0.2:3128", false},
        {"127.0.0.1", false},       // no colon: fits nothing
        {"*", false},
        {"127.0.0.1:", false},
        {"127.000.000.001:3128", false}, // compared as text
        {"1234567890123456:3128", false},
    };
    for (const Case& c : cases) {
        configure(allow({{"comment", "A"}, {"interfaces", c.interfaces}}));
        Client client(proxy_request(), "192.168.1.9", "127.0.0.1", 3128);
        EXPECT_EQ(match(client), c.fits ? "A" : "refused") << c.interfaces;
    }
}

// X-Forwarded-For chooses a rule only when the client is a trusted
// downstream proxy; nobody is trusted by default.
TEST_F(AccessTest, ForwardedForOnlyFromTrustedProxies) {
    struct Case {
        const char* trusted;
        const char* client_ip;
        const char* forwarded;
        const char* chosen;
    } cases[] = {
        {"", "127.0.0.1", "10.1.1.1", "refused"},
        {"192.168.0.1", "127.0.0.1", "10.1.1.1", "refused"},
        {"127.0.0.1", "127.0.0.1", "10.1.1.1", "A"},
        {"127.0.0.0-127.255.255.255", "127.0.0.5", "10.1.1.1", "A"},
        {"127.0.0.1", "127.0.0.1", "10.9.9.9", "refused"},
        {"", "10.1.1.1", "192.168.5.5", "A"}, // the own address still counts
        {"10.1.1.1", "10.1.1.1", "192.168.5.5", "A"},
    };
    for (const Case& c : cases) {
        configure(std::string("<trusted-proxies>") + c.trusted + "</trusted-proxies>" +
                  allow({{"comment", "A"}, {"addresses", "10.1.1.1"}}));
        Client client(proxy_request("", std::string("X-Forwarded-For: ") + c.forwarded + "\r\n"),
                      c.client_ip);
        EXPECT_EQ(match(client), c.chosen)
            << "trusted " << c.trusted << ", client " << c.client_ip << ", forwarded "
            << c.forwarded;
    }
}

TEST_F(AccessTest, MalformedAddressesAreLoggedAndNotMatched) {
    configure("<trusted-proxies>127.0.0.1</trusted-proxies>" +
              allow({{"comment", "A"}, {"addresses", "127.0.0.1"}}));
    Client listed(proxy_request("", "X-Forwarded-For: 10.1.1.1, 10.2.2.2\r\n"));
    EXPECT_EQ(match(listed), "A"); // the client's own address is tried next
    EXPECT_TRUE(logged("malformatted xforwardedfor header: 10.1.1.1, 10.2.2.2"));

    Client odd(proxy_request(), "::1");
    EXPECT_EQ(match(odd), "refused");
    EXPECT_TRUE(logged("malformatted connection ip: ::1"));
}

TEST_F(AccessTest, UserAndPasswordTests) {
    struct Case {
        const char* authenticate;
        const char* rule_user;
        const char* rule_password;
        const char* ldap_names;
        const char* user;
        const char* password;
        const char* groups;
        const char* dn;
        bool fits;
    } cases[] = {
        // A rule that authenticates: the user text is a pattern, the
        // password is not compared here.
        {"true", "^ali", "", "", nullptr, nullptr, "", "", true},
        {"true", "^ali", "", "", "alice", "x", "", "", true},
        {"true", "^ali", "", "", "ALICE", "x", "", "", true},
        {"true", "^ali", "", "", "bob", "x", "", "", false},
        {"true", "", "", "", "bob", "x", "", "", true},
        {"true", "", "pw", "", "bob", "other", "", "", true},
        {"true", "", "", "cn=staff", "bob", "x", "cn=staff", "", true},
        {"true", "", "", "cn=staff", "bob", "x", "", "cn=staff", true},
        {"true", "", "", "cn=staff", "bob", "x", "cn=other", "", false},
        {"true", "", "", "cn=staff", nullptr, nullptr, "", "", true},
        {"true", "", "", "!cn=guests", "bob", "x", "cn=guests", "", false},
        {"true", "", "", "!cn=guests", "bob", "x", "dc=org,cn=guests", "dc=org", false},
        {"true", "", "", "!cn=guests", "bob", "x", "dc=org,cn=staff", "dc=org", true},
        {"true", "", "", "cn=staff,dc=org", "bob", "x", "", "dc=org", true},
        // A rule that does not: literal user and password.
        {"false", "", "", "", nullptr, nullptr, "", "", true},
        {"false", "", "", "", "alice", "x", "", "", false},
        {"false", "alice", "", "", "alice", "anything", "", "", true},
        {"false", "alice", "", "", "Alice", "anything", "", "", false},
        {"false", "alice", "pw", "", nullptr, nullptr, "", "", true},
        {"false", "alice", "pw", "", "alice", "pw", "", "", true},
        {"false", "alice", "pw", "", "alice", "PW", "", "", false},
        {"false", "alice", "pw", "", "bob", "pw", "", "", false},
        {"false", "a(b", "", "", "a(b", "x", "", "", true}, // a literal, not a pattern
    };
    for (const Case& c : cases) {
        configure(allow({{"comment", "A"},
                         {"authenticate", c.authenticate},
                         {"user", c.rule_user},
                         {"password", c.rule_password},
                         {"ldap-names", c.ldap_names}}));
        Client client(proxy_request());
        client->user_groups = StringList(c.groups, ',');
        client->dn_parts = StringList(c.dn, ',');
        EXPECT_EQ(match(client, c.user, c.password), c.fits ? "A" : "refused")
            << "authenticate " << c.authenticate << " rule " << c.rule_user << "/"
            << c.rule_password << " names " << c.ldap_names << " given "
            << (c.user ? c.user : "(none)") << "/" << (c.password ? c.password : "(none)");
    }
}

// A deny rule that names no user refuses every user, with credentials or
// without; an allow rule that names none still takes only clients without
// them (a named client falls to a rule that checks the name).
TEST_F(AccessTest, DenyRuleWithoutUserFitsEveryUser) {
    struct Case {
        const char* order;
        const char* user;
        const char* password;
        const char* chosen;
    } cases[] = {
        // Deny first: the deny rule matches, so the allow rule decides
        // (without the deny match it would be the default rule).
        {"false", nullptr, nullptr, "users"},
        {"false", "alice", "wrong", "users"},
        {"false", "nobody", "", "users"},
        // Allow first: the deny rule undoes the allow rule.
        {"true", nullptr, nullptr, "refused"},
        {"true", "alice", "Secret1", "refused"},
    };
    for (const Case& c : cases) {
        configure(std::string("<allow-first>") + c.order + "</allow-first>" +
                  allow({{"comment", "users"}, {"authenticate", "true"}}) +
                  deny({{"comment", "D"}, {"addresses", "127.0.0.1"}, {"password", "pw"}}));
        Client client(proxy_request());
        EXPECT_EQ(match(client, c.user, c.password), c.chosen)
            << "allow first " << c.order << " user " << (c.user ? c.user : "(none)");
    }
    configure("<allow-first>true</allow-first>" + allow({{"comment", "A"}}));
    Client client(proxy_request());
    EXPECT_EQ(match(client, "alice", "x"), "refused");
}

// A name crafted to make a user pattern give up fits a deny rule and no
// allow rule, and each match on which that happened says so.
TEST_F(AccessTest, UserPatternThatGivesUpIsReadAsRefusing) {
    const std::string run = std::string(40, 'a') + "!b";
    struct Case {
        std::string config;
        std::string user;
        const char* chosen;
        bool gave_up;
    } cases[] = {
        {allow({{"comment", "users"}, {"authenticate", "true"}}) +
             deny({{"comment", "D"}, {"authenticate", "true"}, {"user", "(a+)+b"}}),
         "bob", "users", false},
        {allow({{"comment", "users"}, {"authenticate", "true"}}) +
             deny({{"comment", "D"}, {"authenticate", "true"}, {"user", "(a+)+b"}}),
         "aab", "refused", false},
        {allow({{"comment", "users"}, {"authenticate", "true"}}) +
             deny({{"comment", "D"}, {"authenticate", "true"}, {"user", "(a+)+b"}}),
         run, "refused", true},
        {allow({{"comment", "A"}, {"authenticate", "true"}, {"user", "(a+)+b"}}), "aab", "A",
         false},
        {allow({{"comment", "A"}, {"authenticate", "true"}, {"user", "(a+)+b"}}), run, "refused",
         true},
    };
    const std::string line = "access rules: pattern gave up (read as refusing): ";
    size_t lines = 0;
    for (const Case& c : cases) {
        configure("<allow-first>true</allow-first>" + c.config);
        Client client(proxy_request());
        EXPECT_EQ(match(client, c.user.c_str(), "x"), c.chosen) << c.user;
        const std::string log = logtest::read_file(log_path);
        size_t now = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            now++;
        EXPECT_EQ(now, lines + (c.gave_up ? 1 : 0)) << c.user;
        lines = now;
    }
}

// A user pattern that does not compile would admit every name: the
// configuration is refused and the rules in force stay.
TEST_F(AccessTest, UncompilableUserPatternIsRefused) {
    configure(allow({{"comment", "old"}, {"authenticate", "true"}, {"user", "^alice$"}}));
    EXPECT_THROW(configure(allow({{"comment", "new"}, {"authenticate", "true"},
                                  {"user", "(unclosed"}})),
                 ConfigError);
    ASSERT_EQ(section->allow.size(), 1u);
    EXPECT_EQ(section->allow.front().comment, "old");
    Client client(proxy_request());
    EXPECT_EQ(match(client, "mallory", "x"), "refused");
    EXPECT_EQ(match(client, "alice", "x"), "old");

    // A rule that somehow lacks its compiled pattern admits no named user.
    section->allow.clear();
    Access& bare = section->allow.emplace_back();
    bare.comment = "bare";
    bare.authenticate = 1;
    bare.user = "(unclosed";
    EXPECT_EQ(match(client, "mallory", "x"), "refused");
    EXPECT_EQ(match(client), "bare");
}

// ---- What a rule grants -------------------------------------------------

TEST_F(AccessTest, RuleGrantsRightsBypassProfilesLoginAndStatistics) {
    configure(allow({{"comment", "A"},
                     {"log", "true"},
                     {"access", "proxy,connect"},
                     {"bypass", "url-filter,icap"},
                     {"interface-user", "admin"},
                     {"interface-password", "s3cret"},
                     {"profiles", "staff,web,staff"}}));
    Client client(proxy_request());
    client->bypass = BYPASS_DNSBL; // earned under no rule of this section
    client->profiles.push_back("leftover");
    ASSERT_TRUE(section->check_and_setup(client.get()));

    EXPECT_EQ(client->access, unsigned(ACCESS_PROXY | ACCESS_CONNECT));
    // A new rule starts from its own bits.
    EXPECT_EQ(client->bypass, unsigned(BYPASS_URL_FILTER | BYPASS_ICAP));
    // What a "bypass" command adds stays while the same rule admits the same
    // (anonymous) user.
    client->bypass |= BYPASS_DNSBL;
    ASSERT_TRUE(section->check_and_setup(client.get()));
    EXPECT_EQ(client->bypass, unsigned(BYPASS_DNSBL | BYPASS_URL_FILTER | BYPASS_ICAP));
    EXPECT_EQ(names(client->profiles), (std::vector<std::string>{"staff", "web"}));
    EXPECT_TRUE(logged("Added Profile: staff"));
    EXPECT_TRUE(logged("Added Profile: web"));
    EXPECT_EQ(client->interface_user, "admin");
    EXPECT_EQ(client->interface_password, "s3cret");
    EXPECT_EQ(client.user(), "anonymous@127.0.0.1");
    EXPECT_FALSE(client.auth_required());

    // The rule and the connection share one statistics object; a reload
    // gives the rule a new one while the connection keeps the old.
    Stats* first = section->allow.front().stats;
    EXPECT_EQ(client->user_stats, first);
    EXPECT_EQ(first->count, 2);
    // The same rule of a rebuilt configuration is another rule: its bits only.
    configure(allow({{"comment", "A"}, {"access", "proxy"}}));
    EXPECT_NE(section->allow.front().stats, first);
    EXPECT_EQ(first->count, 1);
    ASSERT_TRUE(section->check_and_setup(client.get()));
    EXPECT_EQ(client->user_stats, section->allow.front().stats);
    EXPECT_EQ(client->access, unsigned(ACCESS_PROXY)); // replaced, not added
    EXPECT_EQ(client->bypass, 0u);
}

TEST_F(AccessTest, ARuleThatNamesHalfAnInterfaceLoginIsSaid) {
    // Only a rule naming both the interface user and password asks for a
    // login; one naming either alone opens the interface to its clients,
    // which the configuration does not show at a glance.
    const std::string open_interface =
        ", so the rule asks for no login: the web interface is reachable without a login for "
        "the clients of this rule";
    const std::string user_only = "interface-user is set but interface-password is empty";
    const std::string password_only = "interface-password is set but interface-user is empty";
    struct Case {
        const char* what;
        std::string rules;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"a user without a password",
         allow({{"comment", "admins"}, {"access", "interface,proxy"},
                {"interface-user", "admin"}}),
         {"section access, allow rule 1 (admins): " + user_only + open_interface}},
        {"a password without a user, in the second rule, without a comment",
         allow({{"comment", "A"}, {"access", "proxy"}}) +
             allow({{"access", "interface"}, {"interface-password", "s3cret"}}),
         {"section access, allow rule 2: " + password_only + open_interface}},
        {"both", allow({{"access", "interface"}, {"interface-user", "admin"},
                        {"interface-password", "s3cret"}}),
         {}},
        {"neither: the interface is meant to be open",
         allow({{"access", "interface"}}), {}},
        {"no interface right", allow({{"access", "proxy"}, {"interface-user", "admin"}}), {}},
        {"a rule switched off",
         allow({{"enabled", "false"}, {"access", "interface"}, {"interface-user", "admin"}}), {}},
        {"a deny rule, whose login never applies",
         allow({{"access", "proxy"}}) +
             deny({{"access", "interface"}, {"interface-user", "admin"}}),
         {}},
        {"a long comment is cut",
         allow({{"comment", std::string(100, 'c')}, {"access", "interface"},
                {"interface-user", "admin"}}),
         {"section access, allow rule 1 (" + std::string(64, 'c') + "...): " + user_only +
          open_interface}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        configure("<allow-first>true</allow-first>" + c.rules);
        StringList said = section->notices();
        EXPECT_EQ(std::vector<std::string>(said.begin(), said.end()), c.said);
    }

    // What the notice says: the half-named login asks for nothing.
    configure(allow({{"access", "interface"}, {"interface-user", "admin"}}));
    Client client(proxy_request());
    ASSERT_TRUE(section->check_and_setup(client.get()));
    EXPECT_FALSE(interface_login_required(client.get()));
}

TEST_F(AccessTest, DefaultRuleGrantsEveryRightAndNothingElse) {
    configure("<allow-first>false</allow-first>" +
              allow({{"comment", "A"}, {"profiles", "staff"}, {"bypass", "url-filter"}}));
    Client client(proxy_request());
    ASSERT_TRUE(section->check_and_setup(client.get()));
    EXPECT_EQ(client->access, 0xFFFFFFFFu);
    EXPECT_EQ(client->bypass, 0u);
    EXPECT_TRUE(client->profiles.empty());
    EXPECT_FALSE(client.auth_required());
}

TEST_F(AccessTest, AnonymousUserNamesTheTrustedForwardedAddressOnly) {
    const std::string forwarded = "X-Forwarded-For: 10.1.1.1\r\n";
    configure(allow({{"comment", "A"}}));
    Client untrusted(proxy_request("", forwarded));
    ASSERT_TRUE(section->check_and_setup(untrusted.get()));
    EXPECT_EQ(untrusted.user(), "anonymous@127.0.0.1");

    configure("<trusted-proxies>127.0.0.1</trusted-proxies>" + allow({{"comment", "A"}}));
    Client trusted(proxy_request("", forwarded));
    ASSERT_TRUE(section->check_and_setup(trusted.get()));
    EXPECT_EQ(trusted.user(), "anonymous@10.1.1.1");
}

TEST_F(AccessTest, RulesThatRequireAUserSetTheFlag) {
    struct Case {
        Fields fields;
        bool required;
    } cases[] = {
        {{{"authenticate", "true"}}, true},
        {{{"user", "alice"}, {"password", "pw"}}, true},
        {{{"user", "alice"}}, false},
        {{{"password", "pw"}}, false},
        {{}, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        configure(rule("allow", c.fields));
        Client client(proxy_request());
        ASSERT_TRUE(section->check_and_setup(client.get()));
        EXPECT_EQ(client.auth_required(), c.required) << "case " << i;
        // Anonymous until a name is verified, whether or not one is required.
        EXPECT_EQ(client.user(), "anonymous@127.0.0.1") << "case " << i;
        i++;
    }
}

// Request threads match and set up while the configuration is reloaded:
// every connection ends with the statistics object of a rule it matched,
// and the holder counts come out even.
TEST_F(AccessTest, ConcurrentSetupsAndReloads) {
    const std::string config = allow({{"comment", "A"}, {"access", "proxy"}});
    configure(config);
    const int threads = 4;
    const int rounds = 300;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < threads; i++)
        clients.push_back(std::make_unique<Client>(proxy_request()));
    std::vector<std::thread> workers;
    std::atomic<int> refused{0};
    for (int i = 0; i < threads; i++)
        workers.emplace_back([&, i] {
            for (int round = 0; round < rounds; round++)
                if (!section->check_and_setup(clients[i]->get()) ||
                    clients[i]->record.access != ACCESS_PROXY)
                    refused++;
        });
    for (int reload = 0; reload < 50; reload++)
        configure(config);
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(refused.load(), 0);

    // One last setup each: all hold the current rule's object.
    Stats* current = section->allow.front().stats;
    for (auto& client : clients) {
        ASSERT_TRUE(section->check_and_setup(client->get()));
        EXPECT_EQ(client->record.user_stats, current);
    }
    EXPECT_EQ(current->count, 1 + threads);
    clients.clear();
    EXPECT_EQ(current->count, 1);
}

// ---- The challenge header ---------------------------------------------------

TEST(AuthHeader, StatusAndLinesInOrder) {
    struct Case {
        bool direct;
        bool ntlm;
        const char* text;
    } cases[] = {
        {false, false,
         "HTTP/1.1 407 Proxy Authentication Required\r\n"
         "Proxy-Authenticate: Basic realm=\"proxy.example\"\r\n"
         "Content-Length: 0\r\n"
         "Proxy-Connection: close\r\n"
         "Connection: close\r\n\r\n"},
        {false, true,
         "HTTP/1.1 407 Proxy Authentication Required\r\n"
         "Proxy-Authenticate: Negotiate\r\n"
         "Proxy-Authenticate: NTLM\r\n"
         "Proxy-Authenticate: Basic realm=\"proxy.example\"\r\n"
         "Content-Length: 0\r\n"
         "Proxy-Connection: close\r\n"
         "Connection: close\r\n\r\n"},
        {true, false,
         "HTTP/1.1 401 Unauthorized\r\n"
         "WWW-Authenticate: Basic realm=\"proxy.example\"\r\n"
         "Content-Length: 0\r\n"
         "Proxy-Connection: close\r\n"
         "Connection: close\r\n\r\n"},
        {true, true,
         "HTTP/1.1 401 Unauthorized\r\n"
         "WWW-Authenticate: Negotiate\r\n"
         "WWW-Authenticate: NTLM\r\n"
         "WWW-Authenticate: Basic realm=\"proxy.example\"\r\n"
         "Content-Length: 0\r\n"
         "Proxy-Connection: close\r\n"
         "Connection: close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        HEADER* header = auth_header(c.direct, c.ntlm, "proxy.example");
        Filebuf out;
        header_serialise(&out, header, header_send_context_t(), HEADER_SEND_RESPONSE);
        EXPECT_EQ(std::string(out.data, out.size), c.text);
        http_header_free(header);
    }
}

// ---- The front end ------------------------------------------------------

// access_auth with real PAM: pam_userdb knows alice/Secret1 and
// bob/hunter2.
class AccessAuthTest : public AccessTest {
protected:
    std::unique_ptr<pamtest::PamService> pam;
    std::string db;

    void SetUp() override {
        if (!pamtest::is_root())
            GTEST_SKIP() << "writing PAM service files needs root";
        AccessTest::SetUp();
        db = pamtest::userdb(dir, "alice\nSecret1\nbob\nhunter2\n");
        ASSERT_FALSE(db.empty()) << "db_load (package db-util) is needed";
        use_pam("auth required pam_userdb.so " + db + "\naccount required pam_userdb.so " +
                db + "\n");
    }
    void TearDown() override {
        pam.reset();
        if (!IsSkipped())
            AccessTest::TearDown();
    }
    void use_pam(const std::string& lines) {
        pam.reset();
        // Test cases run in parallel processes: each has its own file.
        pam = std::make_unique<pamtest::PamService>("access-" + std::to_string(getpid()), lines);
        ASSERT_TRUE(pam->ok());
    }
    // Every user must authenticate; proxy right and the profile "staff".
    void users_must_authenticate(const std::string& more = "") {
        configure(more + allow({{"comment", "users"},
                                {"authenticate", "true"},
                                {"access", "proxy"},
                                {"profiles", "staff"}}));
    }
    std::string access_log() { return logtest::read_file(slogfile); }
};

TEST_F(AccessAuthTest, ChallengeThenBasicCredentialsVerifiedByPam) {
    users_must_authenticate();
    Client client(proxy_request());
    EXPECT_EQ(access_auth(client.get(), nullptr), REQUEST_ANSWERED);
    EXPECT_TRUE(client.auth_required());
    EXPECT_EQ(client.response_text(),
              "HTTP/1.1 407 Proxy Authentication Required\r\n"
              "Proxy-Authenticate: Basic realm=\"proxy.example\"\r\n"
              "Content-Length: 0\r\n"
              "Proxy-Connection: close\r\n"
         "Connection: close\r\n\r\n");

    client.next(proxy_request(basic("alice:Secret1")));
    EXPECT_EQ(access_auth(client.get(), nullptr), 0);
    EXPECT_FALSE(client.auth_required());
    EXPECT_EQ(client->response, nullptr);
    EXPECT_EQ(client.user(), "alice@127.0.0.1");
    EXPECT_EQ(client->access, unsigned(ACCESS_PROXY));
    EXPECT_EQ(names(client->profiles), (std::vector<std::string>{"staff"}));
    EXPECT_EQ(client->auth_scheme, AUTH_SCHEME_BASIC);
    EXPECT_TRUE(logged("[IP:127.0.0.1] PAM: authentication succeeded for alice"));

    // A wrong password on the same connection: challenged again, and the
    // name it came with never becomes the user.
    free(client->user);
    client->user = nullptr;
    client.next(proxy_request(basic("bob:wrong")));
    EXPECT_EQ(access_auth(client.get(), nullptr), REQUEST_ANSWERED);
    EXPECT_TRUE(client.auth_required());
    EXPECT_EQ(client->response->status, 407);
    EXPECT_EQ(client.user(), "anonymous@127.0.0.1");
    EXPECT_TRUE(client->user_groups.empty());
    EXPECT_TRUE(logged("security: system: [pam: 7: PAM_AUTH_ERR] Authentication failure"));
}

// Bypass bits last for the connection, but only for the user who earned
// them under the rule.
TEST_F(AccessAuthTest, BypassStaysWithTheUserWhoEarnedIt) {
    users_must_authenticate();
    Client client(proxy_request(basic("alice:Secret1")));
    EXPECT_EQ(access_auth(client.get(), nullptr), 0);
    client->bypass |= BYPASS_URL_FILTER; // as a "bypass" URL command grants
    client.next(proxy_request(basic("alice:Secret1")));
    EXPECT_EQ(access_auth(client.get(), nullptr), 0);
    EXPECT_EQ(client->bypass, unsigned(BYPASS_URL_FILTER));
    client.next(proxy_request(basic("bob:hunter2")));
    EXPECT_EQ(access_auth(client.get(), nullptr), 0);
    EXPECT_EQ(client.user(), "bob@127.0.0.1");
    EXPECT_EQ(client->bypass, 0u);
}

TEST_F(AccessAuthTest, VerdictsAreCachedBothWays) {
    authflag = 0;
    users_must_authenticate();
    Client good(proxy_request(basic("alice:Secret1")));
    EXPECT_EQ(access_auth(good.get(), nullptr), 0);
    EXPECT_EQ(check_password_cache("alice", "Secret1"), PASSWORD_CACHE_GOOD);
    Client bad(proxy_request(basic("alice:secret1")));
    EXPECT_EQ(access_auth(bad.get(), nullptr), REQUEST_ANSWERED);
    EXPECT_EQ(check_password_cache("alice", "secret1"), PASSWORD_CACHE_BAD);

    // PAM now refuses everybody: the cached verdicts still decide.
    use_pam("auth required pam_deny.so\naccount required pam_deny.so\n");
    Client again(proxy_request(basic("alice:Secret1")));
    EXPECT_EQ(access_auth(again.get(), nullptr), 0);
    EXPECT_EQ(again.user(), "alice@127.0.0.1");
    Client bad_again(proxy_request(basic("alice:secret1")));
    EXPECT_EQ(access_auth(bad_again.get(), nullptr), REQUEST_ANSWERED);
    EXPECT_TRUE(logged("security: [IP:127.0.0.1] password cache: authentication failed for alice"));
}

// What the credentials header holds, on a connection that has been
// challenged already (so the flag is set).
TEST_F(AccessAuthTest, ShapesOfTheCredentialsHeader) {
    struct Case {
        std::string credentials;
        int result;
        const char* user;
        const char* logged;
    } cases[] = {
        {basic("alice:Secret1"), 0, "alice@127.0.0.1", nullptr},
        {"Basic   " + basic("alice:Secret1").substr(6), 0, "alice@127.0.0.1", nullptr},
        {basic("alice:Secret1:x"), REQUEST_ANSWERED, "anonymous@127.0.0.1", nullptr}, // password "Secret1:x"
        {basic("alice"), REQUEST_ANSWERED, "anonymous@127.0.0.1", nullptr},           // no colon
        {basic(std::string("alice\0:Secret1", 14)), REQUEST_ANSWERED, "anonymous@127.0.0.1",
         "unusable basic credentials"},
        {"Basic !!!!", REQUEST_ANSWERED, "anonymous@127.0.0.1", "unusable basic credentials"},
        {"Basic " + std::string(12000, 'Q'), REQUEST_ANSWERED, "anonymous@127.0.0.1",
         "unusable basic credentials"}, // decodes to more than 8191 bytes
        {"Basic", REQUEST_ANSWERED, "anonymous@127.0.0.1", "invalid authorization header"},
        {"Digest " + basic("alice:Secret1").substr(6), REQUEST_ANSWERED, "anonymous@127.0.0.1", nullptr},
        {"Basicxxxxx " + basic("alice:Secret1").substr(6), REQUEST_ANSWERED, "anonymous@127.0.0.1", nullptr},
        // The scheme is a token read without case, and read whole.
        {"basic " + basic("alice:Secret1").substr(6), 0, "alice@127.0.0.1", nullptr},
        {"BASIC " + basic("alice:Secret1").substr(6), 0, "alice@127.0.0.1", nullptr},
        {"bAsIc " + basic("alice:Secret1").substr(6), 0, "alice@127.0.0.1", nullptr},
        {"Basicx " + basic("alice:Secret1").substr(6), REQUEST_ANSWERED, "anonymous@127.0.0.1", nullptr},
        {basic(std::string(511, 'a') + ":pw"), REQUEST_ANSWERED, "anonymous@127.0.0.1",
         "authentication failed either username or password is more than 510 characters"},
        {basic("alice:"), REQUEST_ANSWERED, "anonymous@127.0.0.1",
         "authentication failed either username or password is more than 510 characters"},
    };
    users_must_authenticate();
    for (const Case& c : cases) {
        // Set directly: some values are longer than a request line may be.
        Client client(proxy_request());
        client->request->proxy_authorization = strdup(c.credentials.c_str());
        client->auth_flags |= CONN_AUTH_REQUIRED;
        EXPECT_EQ(access_auth(client.get(), nullptr), c.result) << c.credentials.substr(0, 40);
        EXPECT_EQ(client.user(), c.user) << c.credentials.substr(0, 40);
        if (c.result == REQUEST_ANSWERED) {
            EXPECT_EQ(client->response ? client->response->status : 0, 407);
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(logged(c.logged)) << c.logged;
        }
    }
}

// Every challenge leaves its record on both access logs: a login that was
// checked and refused with the name as sent (escaped by the log writer) and
// "authentication failed"; a client still to log in (no credentials, none
// this proxy can check) with "-" and "authentication required". A login
// that passes leaves none here (the road records the request it serves).
TEST_F(AccessAuthTest, EveryChallengeIsRecorded) {
    const char* const failed = "\"access-section authentication failed\"";
    const char* const required = "\"access-section authentication required\"";
    struct Case {
        std::string request;
        int status;              // of the record; 0: no record
        const char* native_name; // the name as the native record shows it
        const char* quoted_name; // as the extended record shows it
        const char* reason;      // as the extended record shows it
    } cases[] = {
        {proxy_request(), 407, "-", "\"-\"", required},
        {proxy_request(basic("alice:wrong")), 407, "alice", "\"alice\"", failed},
        {proxy_request(basic("mallory:Secret1")), 407, "mallory", "\"mallory\"", failed},
        {proxy_request(basic("mal lory\n<b>:x")), 407, "mal\\x20lory\\x0A<b>",
         "\"mal lory\\x0A<b>\"", failed},
        {origin_request("proxy.example", basic("alice:wrong")), 401, "alice", "\"alice\"", failed},
        {origin_request("www.example.com", basic("alice:Secret1")), 401, "-", "\"-\"", required},
        {proxy_request(basic("alice")), 407, "-", "\"-\"", required},         // no ":"
        {proxy_request("Basic !!!!"), 407, "-", "\"-\"", required},           // no Base64
        {proxy_request("Basic"), 407, "-", "\"-\"", required},                // no scheme word
        {proxy_request("Digest dXNlcg=="), 407, "-", "\"-\"", required},      // foreign scheme
        {proxy_request("NTLM TlRMTVNTUAABAAAA"), 407, "-", "\"-\"", required}, // NTLM off
        {proxy_request(basic("alice:Secret1")), 0, nullptr, nullptr, nullptr},
    };
    users_must_authenticate();
    for (const Case& c : cases) {
        size_t native_before = access_log().size();
        size_t extended_before = logtest::read_file(elogfile).size();
        Client client(c.request);
        client->log.username = "before";
        access_auth(client.get(), nullptr);
        ASSERT_TRUE(access_logs_flush(5000));
        std::string native = access_log().substr(native_before);
        std::string extended = logtest::read_file(elogfile).substr(extended_before);
        if (c.status == 0) {
            EXPECT_EQ(client->response, nullptr) << c.request;
            EXPECT_EQ(native, "") << c.request;
            EXPECT_EQ(extended, "") << c.request;
            continue;
        }
        ASSERT_NE(client->response, nullptr) << c.request;
        EXPECT_EQ(client->response->status, c.status) << c.request;
        // One record per answer.
        EXPECT_EQ(nettest::count_in(native, " TCP_DENIED/"), 1) << c.request << native;
        EXPECT_EQ(nettest::count_in(extended, "access-section"), 1) << extended;
        std::string code = " TCP_DENIED/" + std::to_string(c.status) + " 0 GET ";
        EXPECT_NE(native.find(code), std::string::npos) << c.request << native;
        EXPECT_NE(native.find(std::string(" ") + c.native_name + " DIRECT/kestrivan "),
                  std::string::npos)
            << c.request << native;
        EXPECT_NE(extended.find(c.quoted_name), std::string::npos) << extended;
        EXPECT_NE(extended.find(c.reason), std::string::npos) << c.request << extended;
        // No password reaches a record.
        EXPECT_EQ(native.find("Secret1"), std::string::npos) << native;
        EXPECT_EQ(extended.find("Secret1"), std::string::npos) << extended;
        // The connection's own name comes back for its next record.
        EXPECT_EQ(client->log.username, "before");
    }
}

// Unusable Basic values count as no credentials: the rules decide alone.
TEST_F(AccessAuthTest, UnusableBasicValueCountsAsNoCredentials) {
    configure(allow({{"comment", "anyone"}, {"access", "proxy"}}));
    Client client(proxy_request("Basic %%%"));
    EXPECT_EQ(access_auth(client.get(), nullptr), 0);
    EXPECT_EQ(client.user(), "anonymous@127.0.0.1");
    EXPECT_EQ(client->access, unsigned(ACCESS_PROXY));
}

TEST_F(AccessAuthTest, TransparentRequestsAuthenticateOnlyTowardsTheProxy) {
    users_must_authenticate();
    Client own(origin_request("PROXY.example", basic("alice:Secret1")));
    ASSERT_EQ(own->request->type, REQUEST_TRANSPARENT);
    EXPECT_EQ(access_auth(own.get(), nullptr), 0);
    EXPECT_EQ(own.user(), "alice@127.0.0.1");

    // Credentials meant for another site are not the proxy's to check.
    Client other(origin_request("www.example.com", basic("alice:Secret1")));
    EXPECT_EQ(access_auth(other.get(), nullptr), REQUEST_ANSWERED);
    EXPECT_EQ(other->response->status, 401);
    EXPECT_NE(other.response_text().find("WWW-Authenticate: Basic realm=\"proxy.example\"\r\n"),
              std::string::npos);

    // The -H name is the realm when given.
    snprintf(proxyhost, sizeof proxyhost, "gate.example");
    Client named(origin_request("gate.example", basic("bob:hunter2")));
    EXPECT_EQ(access_auth(named.get(), nullptr), 0);
    EXPECT_EQ(named.user(), "bob@127.0.0.1");
    proxyhost[0] = '\0';
}

TEST_F(AccessAuthTest, RefusedClientGetsTheNoaccessPage) {
    configure(allow({{"comment", "lan"}, {"addresses", "10.0.0.0-10.255.255.255"}}));
    Client client(proxy_request());
    EXPECT_EQ(access_auth(client.get(), nullptr), REQUEST_ANSWERED);
    ASSERT_NE(client->response, nullptr);
    EXPECT_EQ(client->response->status, 403);
    ASSERT_NE(client->response->content_type, nullptr);
    EXPECT_STREQ(client->response->content_type, "text/html");
    ASSERT_NE(client->body, nullptr);
    EXPECT_NE(std::string(client->body->data, client->body->size).find("Access denied"),
              std::string::npos);
    EXPECT_TRUE(logged("[IP:127.0.0.1] access policy has refused connection on port 3128"));
    EXPECT_TRUE(logged("[IP:127.0.0.1] Access Denied by Access Restrictions"));
    std::string records = access_log();
    EXPECT_NE(records.find(" TCP_DENIED/403 "), std::string::npos) << records;
    records = logtest::read_file(elogfile);
    EXPECT_NE(records.find("\"access-section access policy restrictions\""), std::string::npos)
        << records;

    // A template entry may give the page another status.
    sectiontest::load(*template_section,
                      "<templates><template>" +
                          elements({{"enabled", "true"}, {"name", "noaccess"}, {"status", "403"}}) +
                          "</template></templates>");
    Client again(proxy_request());
    EXPECT_EQ(access_auth(again.get(), nullptr), REQUEST_ANSWERED);
    EXPECT_EQ(again->response->status, 403);
}

// Credentials that no rule takes: the rules run again without them, and
// the name that came with them neither names nor scopes the request.
TEST_F(AccessAuthTest, UnmatchedNameFallsBackToAnonymous) {
    configure(allow({{"comment", "open"}, {"access", "proxy"}}) +
              allow({{"comment", "alice only"}, {"authenticate", "true"}, {"user", "^alice$"}}));
    Client client(proxy_request(basic("mallory:x")));
    client->user_groups.push_back("cn=stale");
    EXPECT_EQ(access_auth(client.get(), nullptr), 0);
    EXPECT_EQ(client.user(), "anonymous@127.0.0.1");
    EXPECT_TRUE(client->user_groups.empty());
    EXPECT_TRUE(client->dn_parts.empty());
    EXPECT_EQ(client->access, unsigned(ACCESS_PROXY));

    // When the rule found that way wants a user, the client is challenged.
    configure(allow({{"comment", "alice only"}, {"authenticate", "true"}, {"user", "^alice$"}}));
    Client challenged(proxy_request(basic("mallory:x")));
    EXPECT_EQ(access_auth(challenged.get(), nullptr), REQUEST_ANSWERED);
    EXPECT_EQ(challenged.user(), "anonymous@127.0.0.1");
}

// With the deny rules first and none matching, the built-in default rule
// admits the client. It names nobody, so whatever name came (with a
// password PAM would refuse, or the right one) leaves the request
// anonymous, without the directory groups of that name.
TEST_F(AccessAuthTest, DefaultRuleVerifiesNoName) {
    users_must_authenticate("<allow-first>false</allow-first>");
    for (const char* pair : {"alice:wrong", "mallory:x", "alice:Secret1"}) {
        Client client(proxy_request(basic(pair)));
        client->user_groups.push_back("cn=staff");
        client->dn_parts.push_back("uid=alice");
        EXPECT_EQ(access_auth(client.get(), nullptr), 0) << pair;
        EXPECT_EQ(client.user(), "anonymous@127.0.0.1") << pair;
        EXPECT_TRUE(client->user_groups.empty()) << pair;
        EXPECT_TRUE(client->dn_parts.empty()) << pair;
        EXPECT_EQ(client->access, section->default_rule.access) << pair;
    }
    EXPECT_FALSE(logged("PAM: authentication succeeded"));
}

// Whatever name and password a client sends, it gets no more than it would
// with none unless a rule verifies them: where a client without credentials
// is refused, so is every one whose credentials no rule verified.
TEST_F(AccessAuthTest, UnverifiedCredentialsEarnNoMoreThanNone) {
    const std::string deny_address = deny({{"comment", "D"}, {"addresses", "127.0.0.1"}});
    const std::string pam_users = allow({{"comment", "users"}, {"authenticate", "true"}});
    struct Case {
        const char* what;
        std::string config;
        const char* credentials;
        int status; // 0: admitted; else the status of the answer left
    } cases[] = {
        {"deny first, address denied", "<allow-first>false</allow-first>" + deny_address,
         nullptr, 403},
        {"deny first, address denied", "<allow-first>false</allow-first>" + deny_address,
         "alice:wrong", 403},
        {"deny first, address denied", "<allow-first>false</allow-first>" + deny_address,
         "nobody:x", 403},
        {"deny first, a literal user denied",
         "<allow-first>false</allow-first>" + deny({{"comment", "D"}, {"user", "bob"}}),
         "carol:x", 403},
        {"deny first, everyone denied but alice",
         "<allow-first>false</allow-first>" + deny_address +
             allow({{"comment", "alice"}, {"authenticate", "true"}, {"user", "^alice$"},
                    {"access", "proxy"}}),
         "nobody:x", 407},
        {"deny first, everyone denied but alice",
         "<allow-first>false</allow-first>" + deny_address +
             allow({{"comment", "alice"}, {"authenticate", "true"}, {"user", "^alice$"},
                    {"access", "proxy"}}),
         "alice:wrong", 407},
        {"deny first, everyone denied but alice",
         "<allow-first>false</allow-first>" + deny_address +
             allow({{"comment", "alice"}, {"authenticate", "true"}, {"user", "^alice$"},
                    {"access", "proxy"}}),
         "alice:Secret1", 0},
        {"allow first, address denied", "<allow-first>true</allow-first>" + pam_users + deny_address,
         "alice:Secret1", 403},
        {"deny first, no deny rule", "<allow-first>false</allow-first>" + pam_users,
         "alice:wrong", 0},
    };
    // A deny rule that asks for a login and names bob: other names reach the
    // default rule, and the rule that challenges a client without
    // credentials (alice's) verifies them; bob is refused by his rule.
    const std::string bob_then_alice =
        "<allow-first>false</allow-first>" +
        deny({{"comment", "bob"}, {"authenticate", "true"}, {"user", "^bob$"}}) +
        allow({{"comment", "alice"}, {"authenticate", "true"}, {"user", "^alice$"},
               {"access", "proxy"}});
    const Case answered_by_the_challenger[] = {
        {"deny first, bob denied after his login", bob_then_alice, nullptr, 407},
        {"deny first, bob denied after his login", bob_then_alice, "nobody:x", 407},
        {"deny first, bob denied after his login", bob_then_alice, "bob:Secret1", 407},
        {"deny first, bob denied after his login", bob_then_alice, "alice:wrong", 407},
    };
    for (const Case& c : answered_by_the_challenger) {
        configure(c.config);
        Client client(proxy_request(c.credentials != nullptr ? basic(c.credentials) : ""));
        std::string where = c.credentials != nullptr ? c.credentials : "no credentials";
        EXPECT_EQ(access_auth(client.get(), nullptr), REQUEST_ANSWERED) << where;
        ASSERT_NE(client->response, nullptr) << where;
        EXPECT_EQ(client->response->status, c.status) << where;
    }
    configure(bob_then_alice);
    Client alice(proxy_request(basic("alice:Secret1")));
    EXPECT_EQ(access_auth(alice.get(), nullptr), 0);
    EXPECT_FALSE(alice.auth_required());
    EXPECT_EQ(alice->access, static_cast<unsigned>(ACCESS_PROXY));
    EXPECT_EQ(alice.user(), "alice@127.0.0.1");
    for (const Case& c : cases) {
        configure(c.config);
        Client client(proxy_request(c.credentials != nullptr ? basic(c.credentials) : ""));
        int answered = access_auth(client.get(), nullptr);
        std::string where = std::string(c.what) + ", " +
                            (c.credentials != nullptr ? c.credentials : "no credentials");
        if (c.status == 0) {
            EXPECT_EQ(answered, 0) << where;
            EXPECT_NE(client->access, 0u) << where;
            EXPECT_FALSE(client.auth_required()) << where;
            continue;
        }
        EXPECT_EQ(answered, REQUEST_ANSWERED) << where;
        ASSERT_NE(client->response, nullptr) << where;
        EXPECT_EQ(client->response->status, c.status) << where;
        // Refused as a client without credentials is: the refusal page at
        // once, and no right left for anything else of the road.
        if (c.status == 403) {
            EXPECT_EQ(client->access, 0u) << where;
        }
        if (c.credentials != nullptr) {
            EXPECT_EQ(client.user(), "anonymous@127.0.0.1") << where;
        }
    }
}

// A deny rule that judges the user (a user pattern, a literal name) cannot
// judge a client that has not said who it is. Allow rules first: the client
// is challenged when its allow rule asks for a login, the login is verified,
// and only the verified user the rule names is refused. Deny rules first:
// the order is kept (a matching allow rule lifts the deny rule); a user that
// only the deny rule judges is verified by it before being refused. Crossed
// with the shapes of credentials a client sends.
TEST_F(AccessAuthTest, RuleThatJudgesTheUserWaitsForTheLogin) {
    const std::string everyone = allow({{"comment", "users"}, {"authenticate", "true"},
                                        {"access", "proxy"}});
    const std::string bob_pattern =
        deny({{"comment", "bob"}, {"authenticate", "true"}, {"user", "^bob$"}});
    const std::string bob_literal = deny({{"comment", "bob"}, {"user", "bob"}});
    const std::string only_alice = allow({{"comment", "alice"}, {"authenticate", "true"},
                                          {"user", "^alice$"}, {"access", "proxy"}});
    const std::string anonymous = allow({{"comment", "anyone"}, {"access", "proxy"}});
    struct Order {
        const char* what;
        std::string config;
    } orders[] = {
        {"allow first, pattern", "<allow-first>true</allow-first>" + everyone + bob_pattern},
        {"allow first, literal name", "<allow-first>true</allow-first>" + everyone + bob_literal},
        {"deny first, pattern", "<allow-first>false</allow-first>" + bob_pattern + everyone},
        {"deny first, pattern, alice alone allowed",
         "<allow-first>false</allow-first>" + bob_pattern + only_alice},
        {"allow first, no login asked", "<allow-first>true</allow-first>" + anonymous +
                                            bob_pattern},
    };
    // Credentials, then the status per order above (0: admitted).
    struct Case {
        const char* credentials; // NULL: none
        int status[5];
    } cases[] = {
        {nullptr, {407, 407, 407, 407, 403}},
        {"alice:Secret1", {0, 0, 0, 0, 403}},
        {"bob:hunter2", {403, 403, 0, 403, 403}},
        {"bob:wrong", {407, 407, 407, 407, 403}},
        {"alice:wrong", {407, 407, 407, 407, 403}},
        {"Basic !!!!", {407, 407, 407, 407, 403}},
        {"Digest dXNlcg==", {407, 407, 407, 407, 403}},
    };
    for (size_t o = 0; o < sizeof orders / sizeof orders[0]; o++) {
        configure(orders[o].config);
        for (const Case& c : cases) {
            std::string credentials;
            if (c.credentials != nullptr)
                credentials = strchr(c.credentials, ' ') != nullptr ? std::string(c.credentials)
                                                                   : basic(c.credentials);
            std::string where = std::string(orders[o].what) + ", " +
                                (c.credentials != nullptr ? c.credentials : "no credentials");
            size_t records_before = access_log().size();
            Client client(proxy_request(credentials));
            int answered = access_auth(client.get(), nullptr);
            ASSERT_TRUE(access_logs_flush(5000));
            std::string records = access_log().substr(records_before);
            int status = c.status[o];
            if (status == 0) {
                EXPECT_EQ(answered, 0) << where;
                EXPECT_EQ(client->access, unsigned(ACCESS_PROXY)) << where;
                EXPECT_NE(client.user(), "anonymous@127.0.0.1") << where;
                EXPECT_EQ(records, "") << where;
                continue;
            }
            EXPECT_EQ(answered, REQUEST_ANSWERED) << where;
            ASSERT_NE(client->response, nullptr) << where;
            EXPECT_EQ(client->response->status, status) << where;
            // No name sent names the request.
            EXPECT_TRUE(client.user() == "<none>" || client.user() == "anonymous@127.0.0.1")
                << where << client.user();
            EXPECT_TRUE(client->user_groups.empty()) << where;
            // One record for the answer, with its status.
            EXPECT_EQ(nettest::count_in(records, " TCP_DENIED/"), 1) << where << records;
            EXPECT_NE(records.find(" TCP_DENIED/" + std::to_string(status) + " "),
                      std::string::npos)
                << where << records;
            if (status == 403) {
                EXPECT_EQ(client->access, 0u) << where;
            }
        }
    }
    // The verified user refused by name is said so, and recorded by name.
    EXPECT_TRUE(logged("warn: [IP:127.0.0.1] access restrictions: blocked user[bob]"));
    EXPECT_NE(access_log().find(" TCP_DENIED/403 0 GET http://www.example.com:80/page bob "),
              std::string::npos)
        << access_log();
}

// A refusal is cached only when a back end that was asked could tell. With
// the directory on but unreachable, the user's DN cannot be had and PAM is
// asked in its place: its acceptance holds, but its refusal says nothing of
// a directory user and is not cached; the log says the directory was
// unreachable. With the directory off, PAM is the back end and its refusal
// is cached.
TEST_F(AccessAuthTest, RefusalIsCachedOnlyWhenTheBackEndCouldTell) {
    authflag = 0;
    users_must_authenticate();
    ldap_section = new LdapSection();
    struct BackEnd {
        const char* what;
        bool ldap_on;
    } back_ends[] = {{"PAM alone", false}, {"directory down", true}};
    struct Case {
        const char* pair;
        int result;
        int cached[2]; // per back end above
    } cases[] = {
        {"alice:wrong", REQUEST_ANSWERED, {PASSWORD_CACHE_BAD, 0}},
        {"mallory:Secret1", REQUEST_ANSWERED, {PASSWORD_CACHE_BAD, 0}},
        {"alice:Secret1", 0, {PASSWORD_CACHE_GOOD, PASSWORD_CACHE_GOOD}},
    };
    int unused = nettest::unused_port(); // nothing listens there
    for (size_t b = 0; b < 2; b++) {
        sectiontest::load(*ldap_section,
                          std::string("<ldap><enabled>") + (back_ends[b].ldap_on ? "true" : "false") +
                              "</enabled><servers>" +
                              elements({{"enabled", "true"},
                                        {"server", "127.0.0.1"},
                                        {"port", std::to_string(unused)},
                                        {"base", "ou=people,dc=example,dc=com"},
                                        {"user-attribute", "uid"}}) +
                              "</servers></ldap>");
        password_cache_expire(global->password_cache, 0);
        for (const Case& c : cases) {
            std::string where = std::string(back_ends[b].what) + ", " + c.pair;
            std::string pair = c.pair;
            std::string user = pair.substr(0, pair.find(':'));
            std::string password = pair.substr(pair.find(':') + 1);
            Client client(proxy_request(basic(c.pair)));
            EXPECT_EQ(access_auth(client.get(), nullptr), c.result) << where;
            EXPECT_EQ(check_password_cache(user.c_str(), password.c_str()), c.cached[b]) << where;
        }
    }
    EXPECT_TRUE(logged("ldap: [IP: 127.0.0.1] directory unreachable: DN of user alice unknown"));
    EXPECT_TRUE(logged("security: [IP:127.0.0.1] directory unreachable: login of alice not "
                       "verified, nothing cached; PAM answered [pam: 7: PAM_AUTH_ERR] "
                       "Authentication failure"));
    delete ldap_section;
    ldap_section = nullptr;
}

// PAM is asked without the section's lock: a Load while PAM is busy is in
// force at once (a Load that waited would take the program's whole time),
// and the login PAM then accepts is set up under the rules now in force,
// not under the rule it was matched with, which the Load freed.
TEST_F(AccessAuthTest, LoadWhilePamIsBusyIsNotHeldByIt) {
    const int pam_seconds = 60;
    const std::string began = dir + "/began", release = dir + "/release";
    const std::string program = dir + "/wait.sh";
    std::ofstream(program) << "#!/bin/sh\ntouch " << began << "\ni=0\n"
                           << "while [ ! -e " << release << " ] && [ $i -lt "
                           << pam_seconds * 10 << " ]; do sleep 0.1; i=$((i+1)); done\n"
                           << "exit 0\n";
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    use_pam("auth required pam_exec.so quiet " + program + "\naccount required pam_permit.so\n");
    users_must_authenticate();

    Client client(proxy_request(basic("alice:Secret1")));
    int result = -1;
    std::thread login([&] { result = access_auth(client.get(), nullptr); });
    ASSERT_TRUE(nettest::wait_until([&] { return ::access(began.c_str(), F_OK) == 0; }, 30))
        << "PAM never ran the program";
    auto started = std::chrono::steady_clock::now();
    configure(allow({{"comment", "reloaded"},
                     {"authenticate", "true"},
                     {"access", "proxy,connect"},
                     {"profiles", "reloaded"}}));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::ofstream(release).close();
    login.join();

    EXPECT_LT(seconds, pam_seconds / 2) << "the Load waited for PAM";
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(client.auth_required());
    EXPECT_EQ(client.user(), "alice@127.0.0.1");
    EXPECT_EQ(client->access, unsigned(ACCESS_PROXY | ACCESS_CONNECT));
    EXPECT_EQ(names(client->profiles), (std::vector<std::string>{"reloaded"}));
    EXPECT_EQ(client->user_stats, section->allow.front().stats);
    EXPECT_TRUE(logged("[IP:127.0.0.1] PAM: authentication succeeded for alice"));
}

// A later request of a connection whose credentials cannot be checked (no
// scheme word, a scheme not taken, NTLM switched off, Basic without ":")
// is matched without credentials: it gets the rights and the name the
// rules give it now, never what the earlier request left behind.
TEST_F(AccessAuthTest, UncheckableCredentialsAreMatchedWithoutThem) {
    const std::string uncheckable[] = {"Basic", "Digest " + basic("alice:Secret1").substr(6),
                                       "NTLM TlRMTVNTUAABAAAA", basic("alice")};
    for (const std::string& credentials : uncheckable) {
        configure(allow({{"comment", "open"}, {"access", "proxy"}}));
        Client open(proxy_request(basic("alice:Secret1")));
        EXPECT_EQ(access_auth(open.get(), nullptr), 0);
        open.next(proxy_request(credentials));
        free(open->user);
        open->user = strdup("alice@127.0.0.1");
        EXPECT_EQ(access_auth(open.get(), nullptr), 0) << credentials;
        EXPECT_EQ(open->access, unsigned(ACCESS_PROXY)) << credentials;
        EXPECT_EQ(open.user(), "anonymous@127.0.0.1") << credentials;

        users_must_authenticate();
        Client login(proxy_request(basic("alice:Secret1")));
        EXPECT_EQ(access_auth(login.get(), nullptr), 0);
        EXPECT_EQ(login.user(), "alice@127.0.0.1");
        login.next(proxy_request(credentials));
        EXPECT_EQ(access_auth(login.get(), nullptr), REQUEST_ANSWERED) << credentials;
        EXPECT_EQ(login->response->status, 407) << credentials;
        EXPECT_EQ(login.user(), "anonymous@127.0.0.1") << credentials;
    }
}

// A challenge carries only itself, never the body the request brought.
TEST_F(AccessAuthTest, ChallengeDropsTheRequestBody) {
    users_must_authenticate();
    Client client(proxy_request());
    client->body = new Filebuf();
    client->body->Add("<script>alert(1)</script>", 25);
    EXPECT_EQ(access_auth(client.get(), nullptr), REQUEST_ANSWERED);
    EXPECT_EQ(client->response->status, 407);
    EXPECT_EQ(client->body->size, 0u);
    EXPECT_EQ(client->response->content_type, nullptr);
}

TEST_F(AccessAuthTest, LiteralUserAndPasswordRule) {
    configure(allow({{"comment", "pair"}, {"user", "carol"}, {"password", "Pw1"},
                     {"access", "proxy"}}));
    use_pam("auth required pam_deny.so\naccount required pam_deny.so\n");
    Client client(proxy_request());
    EXPECT_EQ(access_auth(client.get(), nullptr), REQUEST_ANSWERED); // challenged
    client.next(proxy_request(basic("carol:pw1")));
    EXPECT_EQ(access_auth(client.get(), nullptr), REQUEST_ANSWERED); // password case counts
    client.next(proxy_request(basic("carol:Pw1")));
    EXPECT_EQ(access_auth(client.get(), nullptr), 0); // PAM is not asked
    EXPECT_EQ(client.user(), "carol@127.0.0.1");
}

// After a relay login the password check is skipped for the relay's own
// name only.
TEST_F(AccessAuthTest, RelayLoginSkipsThePasswordCheckForItsOwnNameOnly) {
    users_must_authenticate();
    use_pam("auth required pam_deny.so\naccount required pam_deny.so\n");
    Client client(proxy_request(basic("alice:anything")));
    client->auth_host_state = AUTH_HOST_AUTHENTICATED;
    client->auth_host_user = strdup("bob");
    client->auth_flags |= CONN_AUTH_REQUIRED;
    EXPECT_EQ(access_auth(client.get(), nullptr), REQUEST_ANSWERED);
    EXPECT_EQ(client.user(), "anonymous@127.0.0.1");

    client.next(proxy_request(basic("bob:anything")));
    EXPECT_EQ(access_auth(client.get(), nullptr), 0);
    EXPECT_EQ(client.user(), "bob@127.0.0.1");

    // Without credentials the relay's user is taken when NTLM is on.
    configure("<ntlm>true</ntlm>" + allow({{"comment", "users"}, {"authenticate", "true"},
                                           {"access", "proxy"}}));
    client.next(proxy_request());
    free(client->user);
    client->user = nullptr;
    EXPECT_EQ(access_auth(client.get(), nullptr), 0);
    EXPECT_EQ(client.user(), "bob@127.0.0.1");

    // A relay login that named nobody verifies nobody.
    free(client->auth_host_user);
    client->auth_host_user = nullptr;
    client.next(proxy_request());
    EXPECT_EQ(access_auth(client.get(), nullptr), REQUEST_ANSWERED);
    EXPECT_TRUE(logged("warn: [IP:127.0.0.1] access restrictions: blocked user[]"));
}

// The relay below reaches the real service address, where nothing is
// meant to listen. The integration tests run a scripted service there while
// holding this lock file; taking it keeps this test from feeding them a
// request of its own when both run at once.
class ServiceAddressLock {
public:
    ServiceAddressLock()
        : fd_(open("/tmp/kestrivan-auth-service-8080.lock", O_CREAT | O_RDWR, 0666)) {
        if (fd_ >= 0)
            flock(fd_, LOCK_EX);
    }
    ~ServiceAddressLock() {
        if (fd_ >= 0)
            close(fd_);
    }

private:
    int fd_;
};

TEST_F(AccessAuthTest, NtlmOptionDecidesChallengeAndRelay) {
    ServiceAddressLock service_address;
    users_must_authenticate("<ntlm>true</ntlm>");
    Client client(proxy_request());
    EXPECT_EQ(access_auth(client.get(), nullptr), REQUEST_ANSWERED);
    EXPECT_NE(client.response_text().find("Proxy-Authenticate: Negotiate\r\n"
                                          "Proxy-Authenticate: NTLM\r\n"
                                          "Proxy-Authenticate: Basic realm=\"proxy.example\"\r\n"),
              std::string::npos)
        << client.response_text();

    // A token the relay does not accept: challenged again.
    client.next(proxy_request("NTLM TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA="));
    EXPECT_EQ(access_auth(client.get(), nullptr), REQUEST_ANSWERED);
    EXPECT_EQ(client->auth_scheme, AUTH_SCHEME_NTLM);

    // With the option off only Basic is offered, and tokens are not relayed.
    users_must_authenticate("<ntlm>false</ntlm>");
    client.next(proxy_request("Negotiate YIIBhg=="));
    EXPECT_EQ(access_auth(client.get(), nullptr), REQUEST_ANSWERED);
    EXPECT_EQ(client->auth_scheme, AUTH_SCHEME_NEGOTIATE);
    std::string text = client.response_text();
    EXPECT_EQ(text.find("NTLM"), std::string::npos) << text;
    EXPECT_NE(text.find("Proxy-Authenticate: Basic realm=\"proxy.example\"\r\n"),
              std::string::npos);
}

// The processor is registered at the authentication stage and answers
// through the registry.
TEST_F(AccessTest, RegisteredAsTheAuthenticationProcessor) {
    configure(allow({{"comment", "A"}, {"authenticate", "true"}}));
    Client client(proxy_request());
    EXPECT_EQ(processors.Execute(PROCESSOR_AUTH, client.get(), nullptr), REQUEST_ANSWERED);
    EXPECT_EQ(client->response->status, 407);
}

} // namespace
