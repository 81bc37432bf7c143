// Whom the FTP gateway logs in as: Basic credentials read by their standard
// (scheme in any case, split at the first ':', UTF-8 kept byte for byte),
// unusable ones answered with the gateway's challenge, and the challenge
// naming the server in a well-formed quoted-string.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "auth/base64.h"
#include "config/general.h"
#include "ftp/gateway_login.h"
#include "http/header.h"
#include "http/url.h"
#include "iface/templates.h"
#include "support/section_test_support.h"

namespace {

// Sizes the buffer with base64_encoded_size, lets to64frombits fill it, then trims at the first
// NUL so only the encoded text remains; the input length comes from bytes.size(), so input with
// embedded NULs is encoded whole.
std::string base64(const std::string& bytes) {
    std::string out(base64_encoded_size(bytes.size()), '\0');
    to64frombits(&out[0], reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    out.resize(strlen(out.c_str()));
    return out;
}

// Builds an Authorization value with the scheme spelled exactly "Basic" and one space; cases that
// test other spellings or spacing write their text by hand.
std::string basic(const std::string& pair) {
    return "Basic " + base64(pair);
}

} // namespace

TEST(FtpBasicCredentials, ReadAsTheirStandardSays) {
    struct Case {
        std::string authorization;
        ftp_basic_result result;
        const char* user;
        std::string password;
    };
    // Exactly URL_CREDENTIAL_MAX bytes, so the erin case shows a password of that length is taken
    // and the frank case, one byte longer, is unusable; the last case bounds the user name the
    // same way.
    const std::string longest(URL_CREDENTIAL_MAX, 'p');
    // Strings with a NUL inside are built with an explicit length so the NUL and what follows stay
    // in the encoded pair; a NUL in either the user or the password makes the credentials
    // unusable.
    const Case cases[] = {
        {basic("alice:secret"), FTP_BASIC_TAKEN, "alice", "secret"},
        // The first ':' ends the user name; the password may hold more.
        {basic("bob:pa:ss:"), FTP_BASIC_TAKEN, "bob", "pa:ss:"},
        {"bAsIc  " + base64("carol:x y"), FTP_BASIC_TAKEN, "carol", "x y"},
        {basic("j\xc3\xbcrgen:p\xc3\xa4ssw\xc3\xb6rd \xe6\x97\xa5"), FTP_BASIC_TAKEN,
         "j\xc3\xbcrgen", "p\xc3\xa4ssw\xc3\xb6rd \xe6\x97\xa5"},
        {basic(":only-password"), FTP_BASIC_TAKEN, "", "only-password"},
        {basic("dave:"), FTP_BASIC_TAKEN, "dave", ""},
        {basic("erin:" + longest), FTP_BASIC_TAKEN, "erin", longest},
        // Other schemes are no FTP login.
        {"Bearer abc", FTP_BASIC_NONE, nullptr, ""},
        {"Basically " + base64("a:b"), FTP_BASIC_NONE, nullptr, ""},
        {"Negotiate " + base64("a:b"), FTP_BASIC_NONE, nullptr, ""},
        // Basic that carries nothing a login can use.
        {"Basic", FTP_BASIC_UNUSABLE, nullptr, ""},
        {"Basic ", FTP_BASIC_UNUSABLE, nullptr, ""},
        {"Basic !!!!", FTP_BASIC_UNUSABLE, nullptr, ""},
        {basic("no-colon"), FTP_BASIC_UNUSABLE, nullptr, ""},
        {basic(std::string("nul\0led:pw", 10)), FTP_BASIC_UNUSABLE, nullptr, ""},
        {basic(std::string("user:pass\0word", 14)), FTP_BASIC_UNUSABLE, nullptr, ""},
        {basic("frank:" + longest + "p"), FTP_BASIC_UNUSABLE, nullptr, ""},
        {basic(std::string(URL_CREDENTIAL_MAX + 1, 'u') + ":pw"), FTP_BASIC_UNUSABLE, nullptr,
         ""},
    };
    for (const Case& c : cases) {
        // Both outputs start at a sentinel so the checks below can prove that any result other
        // than FTP_BASIC_TAKEN leaves them untouched.
        std::string user = "(unset)", password = "(unset)";
        EXPECT_EQ(ftp_basic_credentials(c.authorization.c_str(), &user, &password), c.result)
            << c.authorization;
        if (c.result == FTP_BASIC_TAKEN) {
            EXPECT_EQ(user, c.user) << c.authorization;
            EXPECT_EQ(password, c.password) << c.authorization;
        } else {
            EXPECT_EQ(user, "(unset)") << c.authorization;
            EXPECT_EQ(password, "(unset)") << c.authorization;
        }
    }
    std::string user, password;
    // A null field counts as no Basic at all, not as unusable Basic, so it would draw no
    // challenge.
    EXPECT_EQ(ftp_basic_credentials(nullptr, &user, &password), FTP_BASIC_NONE);
}

TEST(FtpChallenge, RealmNamesTheServerInAQuotedString) {
    struct Case {
        const char* host;
        int port;
        const char* challenge;
    };
    // Only host and port feed the realm: port 21 is left out, while 2121 is appended after a
    // colon; '"' and '\' in the host are each preceded by a backslash.
    const Case cases[] = {
        {"ftp.example.org", 21, "Basic realm=\"FTP ftp.example.org\", charset=\"UTF-8\""},
        {"127.0.0.1", 2121, "Basic realm=\"FTP 127.0.0.1:2121\", charset=\"UTF-8\""},
        // Nothing the parser lets into a host today, but a host that held
        // them could not end the quoted-string early.
        {"a\"b\\c", 21, "Basic realm=\"FTP a\\\"b\\\\c\", charset=\"UTF-8\""},
    };
    for (const Case& c : cases) {
        HEADER* request = header_new();
        request->host = strdup(c.host);
        request->port = c.port;
        EXPECT_EQ(ftp_challenge(request), c.challenge) << c.host;
        http_header_free(request);
    }
}

class GatewayLoginTest : public sectiontest::ShippedSectionTest {
protected:
    // Each test gets fresh general and template sections, the templates loaded from an empty
    // element.
    void SetUp() override {
        ShippedSectionTest::SetUp();
        general_section = new GeneralSection();
        template_section = new TemplateSection();
        sectiontest::load(*template_section, "<templates></templates>");
    }
    void start(const std::string& request_text) {
        connection.reset(new sectiontest::Connection(request_text.c_str()));
        (*connection)->client_ip = strdup("127.0.0.1");
        connection->attach_client();
    }
    // Frees the client address duplicated in start before the connection goes; a test that never
    // called start has no connection, hence the check.
    void TearDown() override {
        if (connection)
            free((*connection)->client_ip);
        connection.reset();
        ShippedSectionTest::TearDown();
    }
    std::unique_ptr<sectiontest::Connection> connection;
};

// Credentials given in Authorization replace the URL's: they answer a login
// the server refused. A request without them keeps what it had.
TEST_F(GatewayLoginTest, AuthorizationCredentialsBecomeTheRequestsUser) {
    struct Case {
        const char* url_userinfo;
        std::string authorization; // empty: no field
        const char* user;          // nullptr: none
        const char* password;
    };
    const Case cases[] = {
        {"", basic("alice:pa:ss"), "alice", "pa:ss"},
        {"url:given@", basic("alice:secret"), "alice", "secret"},
        {"url:given@", "", "url", "given"},
        {"", "", nullptr, nullptr},
        {"url:given@", "Bearer xyz", "url", "given"},
    };
    for (const Case& c : cases) {
        // The userinfo is spliced in before the host, so an empty url_userinfo gives a URL with no
        // credentials.
        std::string text = std::string("GET ftp://") + c.url_userinfo +
                           "127.0.0.1:2121/pub/ HTTP/1.1\r\nHost: 127.0.0.1:2121\r\n";
        if (!c.authorization.empty())
            text += "Authorization: " + c.authorization + "\r\n";
        start(text + "\r\n");
        // Settling succeeds in every case here, including Bearer, which is not Basic and so leaves
        // the URL's credentials in place; nothing may be sent to the client.
        EXPECT_TRUE(ftp_credentials_settle(connection->get())) << text;
        HEADER* request = (*connection)->request;
        if (c.user == nullptr) {
            EXPECT_EQ(request->user, nullptr) << text;
        } else {
            ASSERT_NE(request->user, nullptr) << text;
            EXPECT_STREQ(request->user, c.user) << text;
            EXPECT_STREQ(request->password, c.password) << text;
        }
        EXPECT_EQ(connection->sent(), "") << text;
    }
}

TEST_F(GatewayLoginTest, UnusableCredentialsGet401WithTheChallengeAndNothingElse) {
    // Undecodable base64 and a decoded pair with no ':' are both unusable Basic, which settling
    // answers itself and then returns false.
    for (const std::string& authorization : {std::string("Basic !!!!"), basic("no-colon")}) {
        start("GET ftp://127.0.0.1:2121/pub/ HTTP/1.1\r\nHost: 127.0.0.1:2121\r\n"
              "Authorization: " + authorization + "\r\n\r\n");
        EXPECT_FALSE(ftp_credentials_settle(connection->get())) << authorization;
        std::string reply = connection->sent();
        // rfind from position 0 checks that the reply begins with the 401 status line.
        EXPECT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << reply.substr(0, 60);
        EXPECT_NE(reply.find("\r\nWWW-Authenticate: Basic realm=\"FTP 127.0.0.1:2121\", "
                             "charset=\"UTF-8\"\r\n"),
                  std::string::npos)
            << reply.substr(0, 400);
        // The refused request keeps no user, the log records status 401, and a log line names the
        // client address and the URL.
        EXPECT_EQ((*connection)->request->user, nullptr);
        EXPECT_EQ((*connection)->log.status, 401);
        EXPECT_TRUE(logged("ftp: [IP:127.0.0.1] unusable Basic credentials for "
                           "ftp://127.0.0.1:2121/pub/"));
    }
}
