// The NTLM and Negotiate relay: one exchange with the service for each kind
// of answer, whole dialogues with the client and the service both played
// through socket pairs, and the requests that end a dialogue.
#include <gtest/gtest.h>

#include <pthread.h>
#include <string.h>

#include <string>
#include <thread>

#include "auth/dn_cache.h"
#include "auth/httpauth.h"
#include "core/filebuf.h"
#include "http/header.h"
#include "support/net_test_support.h"

namespace {

using nettest::Pair;
using nettest::read_until;
using nettest::send_all;

// Fixture whose connection talks to the test through two socket pairs: the code under test uses
// one end of each, and test threads play the client and the service on each pair's peer end. Auth
// state, request and DN cache are set per test, so each case must reset what it checks.
class HttpAuthTest : public nettest::NetTest {
protected:
    // Carries the client side; SetUp builds the connection on it, and test threads read and write
    // client_pair.peer.
    Pair client_pair;
    // Carries the service side; one end becomes connection->server, and the test answers as the
    // service on service_pair.peer.
    Pair service_pair;
    CONNECTION_T* connection = nullptr;

    void SetUp() override {
        NetTest::SetUp();
        // The lock is initialised before the cache exists, so every later lookup or purge under it
        // finds a usable lock.
        pthread_rwlock_init(&global->dn_cache_lock, nullptr);
        global->dn_cache = dn_cache_create(8111);
        connection = nettest::connection_on(client_pair);
        // NTLM is the default scheme here; the Negotiate test sets its own.
        connection->auth_scheme = AUTH_SCHEME_NTLM;
        // The dialogue uses the service socket it finds.
        connection->server = new Socket(service_pair.take());
    }
    // Each owned member is freed and then nulled before connection_free, so that call never meets
    // a pointer this fixture already released.
    void TearDown() override {
        http_header_free(connection->request);
        connection->request = nullptr;
        delete connection->server;
        connection->server = nullptr;
        delete connection->client;
        connection->client = nullptr;
        connection_free(connection);
        NetTest::TearDown();
    }

    // The previous request is freed first, so calling this once per loop case does not pile up
    // headers.
    void set_request(const char* text) {
        http_header_free(connection->request);
        connection->request = http_header_parse_request(text);
        // A fatal assertion in a void helper only leaves the helper, so the calling test carries
        // on with a null request.
        ASSERT_NE(connection->request, nullptr) << text;
    }

    static std::string dn_entry(const char* user) {
        DN_CACHE_ENTRY* e = dn_cache_search(global->dn_cache, user);
        return e == nullptr ? "<none>" : std::string(e->dn) + "|" + e->groups;
    }
};

// The absolute URI makes this a proxy request, so the client's token is read from
// Proxy-Authorization.
const char* const PROXY_REQUEST =
    "GET http://origin.test/page HTTP/1.1\r\nHost: origin.test\r\n"
    "Proxy-Authorization: NTLM TlRMTVNTUAABAAAA\r\n\r\n";

// Each case is one answer from the service to a single forwarded request, checked against return
// value, stored state, DN cache and log.
TEST_F(HttpAuthTest, OneExchangeByAnswer) {
    struct Case {
        // Raw bytes the service thread sends back as its whole answer.
        const char* answer;
        // Value validate_auth_tracking must return.
        int result;
        // auth_host_state expected after the exchange.
        int state;
        const char* user;      // stored user afterwards, or NULL
        const char* challenge; // stored challenge afterwards, or NULL
        const char* dn_entry;  // DN cache entry of "alice"
        const char* log_line;  // expected in the error log, or ""
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nProxy-Authenticate: alice\r\n"
         "Location: uid=alice,dc=example;staff,admins\r\nContent-Length: 0\r\n\r\n",
         200, AUTH_HOST_AUTHENTICATED, "alice", "old", "uid=alice,dc=example|staff,admins", ""},
        // A DN alone: empty group names.
        {"HTTP/1.1 200 OK\r\nProxy-Authenticate: alice\r\nLocation: uid=alice,dc=example\r\n\r\n",
         200, AUTH_HOST_AUTHENTICATED, "alice", "old", "uid=alice,dc=example|", ""},
        // No Location: the DN cache is not touched.
        {"HTTP/1.1 200 OK\r\nProxy-Authenticate: alice\r\n\r\n", 200, AUTH_HOST_AUTHENTICATED,
         "alice", "old", "<none>", ""},
        // An acceptance that names nobody is a failure.
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 500, AUTH_HOST_FAILED, nullptr, nullptr,
         "<none>", "localhost:accepted without a user name"},
        {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n\r\n", 407,
         AUTH_HOST_CHALLENGE, nullptr, "NTLM TlRMTVNTUAACAAAA", "<none>", ""},
        {"HTTP/1.1 407 Auth\r\nProxy-Connection: keep-alive\r\n\r\n", 407, AUTH_HOST_CHALLENGE,
         nullptr, nullptr, "<none>", ""},
        {"HTTP/1.1 407 Auth\r\nProxy-Connection: close\r\nProxy-Authenticate: NTLM x\r\n\r\n",
         500, AUTH_HOST_CHALLENGE, nullptr, nullptr, "<none>", ""},
        // A client error is the service's refusal of the token; a server
        // error is no verdict.
        {"HTTP/1.1 403 Forbidden\r\nProxy-Authenticate: NTLM x\r\n\r\n", 500,
         AUTH_HOST_REFUSED, nullptr, nullptr, "<none>", "trace: code:403 challenge: NTLM x"},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", 500, AUTH_HOST_REFUSED, nullptr, nullptr,
         "<none>", "trace: code:401 challenge: "},
        {"HTTP/1.1 500 Broken\r\n\r\n", 500, AUTH_HOST_CHALLENGE, nullptr, nullptr, "<none>",
         "trace: code:500 challenge: "},
        // Text that is no status line is no answer, not an acceptance.
        {"Proxy-Authenticate: alice\r\n\r\n", 500, AUTH_HOST_CHALLENGE, nullptr, "old", "<none>",
         "[IP:10.0.0.9] [NTLM:0] localhost:response corrupted"},
    };
    // Cases share one connection and fixture, so everything a case checks is reset at the top of
    // the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // An answer that ends the service connection leaves server null. A new pair replaces it:
        // the old peer is closed and the new peer moves into service_pair, with fresh.peer set to
        // -1 so the descriptor belongs only to service_pair.
        if (connection->server == nullptr) {
            Pair fresh;
            connection->server = new Socket(fresh.take());
            service_pair.close_peer();
            service_pair.peer = fresh.peer;
            fresh.peer = -1;
        }
        set_request(PROXY_REQUEST);
        // The user starts empty and the challenge starts as "old". That shows whether an answer
        // sets the challenge (407 with a token), clears it (407 without one), or leaves it alone
        // (acceptance or unreadable text).
        free(connection->auth_host_user);
        connection->auth_host_user = nullptr;
        free(connection->auth_host_challenge);
        connection->auth_host_challenge = xstrdup("old");
        connection->auth_host_state = AUTH_HOST_CHALLENGE;
        // alice is purged under the write lock, so the cache expectation starts from no entry in
        // every case.
        pthread_rwlock_wrlock(&global->dn_cache_lock);
        dn_cache_purge(global->dn_cache, "alice");
        pthread_rwlock_unlock(&global->dn_cache_lock);

        std::string asked;
        // The service runs in its own thread because validate_auth_tracking blocks on the socket
        // until the answer arrives.
        std::thread service([&] {
            asked = read_until(service_pair.peer, "\r\n\r\n");
            send_all(service_pair.peer, c.answer);
        });
        int result = validate_auth_tracking(connection);
        // Joined before checking, so asked is fully written when it is compared.
        service.join();
        EXPECT_EQ(result, c.result);
        // What reaches the service is rewritten. The target is localhost/authenticate, the origin
        // Host is dropped, the client address is added as X-Forwarded-For, and the token is passed
        // on unchanged.
        EXPECT_EQ(asked, "GET http://localhost/authenticate HTTP/1.1\r\nHost: localhost\r\n"
                         "X-Forwarded-For: 10.0.0.9\r\n"
                         "Proxy-Authorization: NTLM TlRMTVNTUAABAAAA\r\n\r\n");
        EXPECT_EQ(connection->auth_host_state, c.state);
        EXPECT_STREQ(connection->auth_host_user, c.user);
        EXPECT_STREQ(connection->auth_host_challenge, c.challenge);
        EXPECT_EQ(dn_entry("alice"), c.dn_entry);
        // An empty log_line means the case makes no log claim.
        if (c.log_line[0] != '\0') {
            EXPECT_NE(log().find(c.log_line), std::string::npos) << log();
        }
    }
}

// The service learns the client's own address: an X-Forwarded-For value
// counts only from a trusted proxy, and none is configured here.
TEST_F(HttpAuthTest, LongTokenAndTheClientAddressReachTheService) {
    // A 4000-byte token must reach the service whole, not cut short.
    std::string token(4000, 'A');
    std::string text = "GET http://origin.test/ HTTP/1.1\r\nX-Forwarded-For: 192.0.2.7\r\n"
                       "Proxy-Authorization: Negotiate " + token + "\r\n\r\n";
    set_request(text.c_str());
    // Under Negotiate the token still travels to the service in Proxy-Authorization.
    connection->auth_scheme = AUTH_SCHEME_NEGOTIATE;
    std::string asked;
    std::thread service([&] {
        asked = read_until(service_pair.peer, "\r\n\r\n");
        send_all(service_pair.peer, "HTTP/1.1 200 OK\r\nProxy-Authenticate: carol\r\n\r\n");
    });
    EXPECT_EQ(validate_auth_tracking(connection), 200);
    service.join();
    EXPECT_NE(asked.find("\r\nX-Forwarded-For: 10.0.0.9\r\n"), std::string::npos) << asked;
    EXPECT_NE(asked.find("\r\nProxy-Authorization: Negotiate " + token + "\r\n\r\n"),
              std::string::npos);
}

// The whole dialogue: token, challenge relayed, next request with the next
// token, acceptance; the request served is the last one read, with its body.
TEST_F(HttpAuthTest, DialogueRelaysTheChallengeAndServesTheLastRequest) {
    set_request(PROXY_REQUEST);
    std::string first_ask, second_ask, challenge, extra;
    // The service takes two requests: the first gets a 407 with a challenge, the second a 200
    // naming bob, with a Location of the form "dn;groups".
    std::thread service([&] {
        first_ask = read_until(service_pair.peer, "\r\n\r\n");
        send_all(service_pair.peer, "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM "
                                    "TlRMTVNTUAACAAAA\r\nContent-Length: 0\r\n\r\n");
        second_ask = read_until(service_pair.peer, "\r\n\r\n");
        send_all(service_pair.peer, "HTTP/1.1 200 OK\r\nProxy-Authenticate: bob\r\n"
                                    "Location: uid=bob,dc=example;staff\r\n\r\n");
    });
    // The client reads the relayed challenge, then answers with a different request (a POST with a
    // five-byte body) that carries the third token.
    std::thread client([&] {
        challenge = read_until(client_pair.peer, "\r\n\r\n");
        send_all(client_pair.peer, "POST http://origin.test/form HTTP/1.1\r\nHost: origin.test\r\n"
                                   "Proxy-Authorization: NTLM TlRMTVNTUAADAAAA\r\n"
                                   "Content-Length: 5\r\n\r\nhello");
    });
    // One call drives the whole dialogue; both peer threads must be running first, or it would
    // block on the first read.
    EXPECT_EQ(ntlm_communicate(connection, nullptr), 200);
    service.join();
    client.join();
    // The relayed challenge is a 407 carrying the session-based support header, the service's NTLM
    // token and an empty body.
    EXPECT_NE(challenge.find("HTTP/1.1 407 "), std::string::npos) << challenge;
    EXPECT_NE(challenge.find("\r\nProxy-support: Session-Based-Authentication\r\n"),
              std::string::npos) << challenge;
    EXPECT_NE(challenge.find("\r\nProxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n"),
              std::string::npos) << challenge;
    EXPECT_NE(challenge.find("Content-Length: 0\r\n"), std::string::npos) << challenge;
    // The second token is the one from the client's POST, so the relay forwards each new request's
    // token.
    EXPECT_NE(second_ask.find("\r\nProxy-Authorization: NTLM TlRMTVNTUAADAAAA\r\n"),
              std::string::npos) << second_ask;
    EXPECT_EQ(connection->auth_host_state, AUTH_HOST_AUTHENTICATED);
    EXPECT_STREQ(connection->auth_host_user, "bob");
    // "uid=bob,dc=example;staff" from Location is split at the semicolon into DN and groups.
    EXPECT_EQ(dn_entry("bob"), "uid=bob,dc=example|staff");
    ASSERT_NE(connection->request, nullptr);
    // The request left to serve is the POST read during the dialogue, not the GET that started it.
    EXPECT_STREQ(connection->request->method, "POST");
    EXPECT_STREQ(connection->request->path, "/form");
    ASSERT_NE(connection->body, nullptr);
    EXPECT_EQ(std::string(connection->body->data, connection->body->size), "hello");
    EXPECT_EQ(connection->server, nullptr); // the service socket lives one dialogue

    // Later requests of the connection are not relayed again.
    EXPECT_EQ(ntlm_communicate(connection, nullptr), 200);
    EXPECT_NE(log().find("[IP:10.0.0.9] NTLM:0 connection already authenticated"),
              std::string::npos);
}

// Transparent clients carry the token in Authorization and are challenged
// with 401 and WWW-Authenticate; the token is forwarded from there.
TEST_F(HttpAuthTest, TransparentRequestUsesAuthorization) {
    // A request line with only a path makes this a transparent request.
    set_request("GET /page HTTP/1.1\r\nHost: origin.test\r\nAuthorization: NTLM T1\r\n\r\n");
    ASSERT_EQ(connection->request->type, REQUEST_TRANSPARENT);
    std::string first_ask, second_ask, challenge;
    std::thread service([&] {
        first_ask = read_until(service_pair.peer, "\r\n\r\n");
        // The service still answers with 407 and Proxy-Authenticate; the relay must turn this into
        // 401 and WWW-Authenticate for the client.
        send_all(service_pair.peer, "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM C2\r\n\r\n");
        second_ask = read_until(service_pair.peer, "\r\n\r\n");
        send_all(service_pair.peer, "HTTP/1.1 200 OK\r\nProxy-Authenticate: dave\r\n\r\n");
    });
    std::thread client([&] {
        challenge = read_until(client_pair.peer, "\r\n\r\n");
        send_all(client_pair.peer,
                 "GET /page HTTP/1.1\r\nHost: origin.test\r\nAuthorization: NTLM T3\r\n\r\n");
    });
    EXPECT_EQ(ntlm_communicate(connection, nullptr), 200);
    service.join();
    client.join();
    // Tokens read from Authorization are forwarded to the service as Proxy-Authorization.
    EXPECT_NE(first_ask.find("\r\nProxy-Authorization: NTLM T1\r\n"), std::string::npos);
    EXPECT_NE(second_ask.find("\r\nProxy-Authorization: NTLM T3\r\n"), std::string::npos);
    EXPECT_NE(challenge.find("HTTP/1.1 401 "), std::string::npos) << challenge;
    EXPECT_NE(challenge.find("\r\nWWW-Authenticate: NTLM C2\r\n"), std::string::npos);
    EXPECT_EQ(challenge.find("Proxy-Authenticate"), std::string::npos) << challenge;
}

// The client's answer to a relayed challenge ends the dialogue: text that is
// no request keeps the request being authenticated and closes the client
// after the next answer; a request without a token replaces it.
TEST_F(HttpAuthTest, ClientAnswersThatEndTheDialogue) {
    // Each case is a client reply to the relayed challenge that must end the dialogue without
    // authentication.
    struct Case {
        const char* reply;
        // Half-closes the client's write side after the reply, so the reader sees end of input
        // rather than waiting.
        bool close_peer;
        bool replaced;
        // Expected client_keepalive; only the token-less request with Proxy-Connection: Keep-Alive
        // sets it to 1.
        int keepalive;
        const char* log_line;
    } cases[] = {
        {"GARBAGE\x01 \r\n\r\n", false, false, 0, ""},
        {"GET http://origin.test/x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n",
         false, false, 0, ""},
        {"GET http://origin.test/x HTTP/1.1\r\nHost: orig", true, false, 0, ""},
        {"", true, false, 0, ""},
        {"GET http://origin.test/next HTTP/1.1\r\nHost: origin.test\r\n"
         "Proxy-Connection: Keep-Alive\r\n\r\n",
         false, true, 1,
         "warn: [IP:10.0.0.9] [request:0] NULL Proxy-Authorization Headers recieved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        Pair service_fresh, client_fresh;
        delete connection->server;
        connection->server = new Socket(service_fresh.take());
        delete connection->client;
        connection->client = new Socket(client_fresh.take());
        connection->auth_host_state = AUTH_HOST_CHALLENGE;
        set_request(PROXY_REQUEST);
        // Saved so a kept request can be told apart by identity, not just by equal content.
        const HEADER* before = connection->request;
        std::thread service([&] {
            read_until(service_fresh.peer, "\r\n\r\n");
            send_all(service_fresh.peer, "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM C\r\n\r\n");
            // Nothing more is asked of the service.
            EXPECT_EQ(nettest::read_until_close(service_fresh.peer, 10), "");
        });
        std::thread client([&] {
            read_until(client_fresh.peer, "\r\n\r\n");
            send_all(client_fresh.peer, c.reply);
            if (c.close_peer)
                shutdown(client_fresh.peer, SHUT_WR);
        });
        // The 407 relayed to the client is the result in every case, since no acceptance follows.
        EXPECT_EQ(ntlm_communicate(connection, nullptr), 407);
        client.join();
        service.join();
        ASSERT_NE(connection->request, nullptr);
        if (c.replaced) {
            EXPECT_STREQ(connection->request->path, "/next");
        } else {
            // Garbage, conflicting Content-Length values and input cut short all leave the
            // original header object in place.
            EXPECT_EQ(connection->request, before);
            EXPECT_STREQ(connection->request->path, "/page");
        }
        EXPECT_EQ(connection->client_keepalive, c.keepalive);
        EXPECT_EQ(connection->server, nullptr);
        // Only acceptance by the service may set AUTHENTICATED, and the service is never asked
        // again.
        EXPECT_NE(connection->auth_host_state, AUTH_HOST_AUTHENTICATED);
        if (c.log_line[0] != '\0') {
            EXPECT_NE(log().find(c.log_line), std::string::npos) << log();
        }
    }
}

// The service reads the forwarded request and closes without any answer.
TEST_F(HttpAuthTest, ServiceThatClosesOrFailsEndsWithoutAcceptance) {
    set_request(PROXY_REQUEST);
    std::thread service([&] {
        read_until(service_pair.peer, "\r\n\r\n");
        service_pair.close_peer();
    });
    // A failed read makes the call return 407 and marks the state FAILED rather than leaving it at
    // CHALLENGE.
    EXPECT_EQ(ntlm_communicate(connection, nullptr), 407);
    service.join();
    EXPECT_EQ(connection->auth_host_state, AUTH_HOST_FAILED);
    EXPECT_EQ(connection->server, nullptr);
    EXPECT_NE(log().find("[IP:10.0.0.9] [NTLM:0] localhost:socket read failed"),
              std::string::npos) << log();
}

} // namespace
