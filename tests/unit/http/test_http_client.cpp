// The internal HTTP client against scripted servers on loopback: the one
// request it sends, credentials, body framings, and the failures that must
// give no response.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/filebuf.h"
#include "http/header.h"
#include "http/http_client.h"
#include "http/url.h"
#include "support/net_test_support.h"

namespace {

using nettest::OneShotServer;

class HttpClientTest : public nettest::NetTest {
protected:
    HTTPRESPONSE* fetch(const std::string& address) {
        URL* url = url_parse(address.c_str());
        EXPECT_NE(url, nullptr) << address;
        HTTPRESPONSE* response = http_fetch(url, nullptr);
        url_free(url);
        return response;
    }

    // Waits for the next request: true when it comes on the connection
    // `first` (its mere close does not count); one on a new connection gets
    // the answer "fresh". `first` is closed either way.
    static bool next_request_reuses(nettest::Listener& listener, int first) {
        bool reused = false;
        struct pollfd waits[2] = {{first, POLLIN, 0}, {listener.fd, POLLIN, 0}};
        while (poll(waits, 2, 10000) > 0) {
            char byte;
            if ((waits[0].revents & POLLIN) && recv(first, &byte, 1, MSG_PEEK) > 0) {
                reused = true;
                break;
            }
            if (waits[0].revents != 0)
                waits[0].fd = -1;
            if (waits[1].revents & POLLIN) {
                int fd = listener.accept_one();
                nettest::read_until(fd, "\r\n\r\n");
                nettest::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh");
                close(fd);
                break;
            }
        }
        close(first);
        return reused;
    }

    static std::string body_of(const HTTPRESPONSE* response) {
        return std::string(response->body->data != nullptr ? response->body->data : "",
                           response->body->size);
    }
};

} // namespace

TEST_F(HttpClientTest, AFetchSendsOneRequestWithTheDefaultUserAgent) {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nLast-Modified: x\r\n\r\nhello");
    HTTPRESPONSE* response =
        fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/kestrivan/xml");
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->header->status, 200);
    EXPECT_STREQ(response->header->last_modified, "x");
    EXPECT_EQ(body_of(response), "hello");
    httpresponse_free(response);
    EXPECT_EQ(server.request.find("GET /kestrivan/xml HTTP/1.1\r\n"), 0u) << server.request;
    EXPECT_EQ(nettest::count_in(server.request, "User-Agent: "), 1);
    EXPECT_NE(server.request.find("User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; "
                                  "Win 9x 4.90)\r\n"),
              std::string::npos);
    EXPECT_EQ(server.request.find("Authorization"), std::string::npos);
    EXPECT_EQ(nettest::count_in(server.request, "GET "), 1);
}

TEST_F(HttpClientTest, ASecondFetchReusesTheKeptAliveConnection) {
    nettest::Listener listener;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    bool reused = false;
    int requests = 0;
    std::thread server([&] {
        int first = listener.accept_one();
        requests += nettest::read_until(first, "\r\n\r\n").empty() ? 0 : 1;
        nettest::send_all(first, reply);
        // The second request comes on the same connection, or on a new one.
        struct pollfd waits[2] = {{first, POLLIN, 0}, {listener.fd, POLLIN, 0}};
        if (poll(waits, 2, 10000) > 0) {
            reused = (waits[0].revents & POLLIN) != 0;
            int fd = reused ? first : listener.accept_one();
            requests += nettest::read_until(fd, "\r\n\r\n").empty() ? 0 : 1;
            nettest::send_all(fd, reply);
            if (fd != first)
                close(fd);
        }
        close(first);
    });
    const std::string address = "http://127.0.0.1:" + std::to_string(listener.port) + "/a";
    for (int i = 0; i < 2; ++i) {
        HTTPRESPONSE* response = fetch(address);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(body_of(response), "ok");
        httpresponse_free(response);
    }
    server.join();
    EXPECT_EQ(requests, 2);
    EXPECT_TRUE(reused);
}

// Bytes after the end of an answer (a second answer the server slipped
// in, a body on a 304 or 204) are never taken for the answer to the next
// fetch: that connection is not reused.
TEST_F(HttpClientTest, ConnectionWithBytesLeftOverIsNotReused) {
    const std::string poison = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nPOISONED";
    const struct {
        const char* what;
        std::string first;
    } cases[] = {
        {"second answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + poison},
        {"304 with a body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 41\r\n\r\n" + poison},
        {"204 with a body", "HTTP/1.1 204 No Content\r\n\r\n" + poison},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nettest::Listener listener;
        bool reused = false;
        std::thread server([&] {
            int first = listener.accept_one();
            nettest::read_until(first, "\r\n\r\n");
            nettest::send_all(first, c.first);
            reused = next_request_reuses(listener, first);
        });
        const std::string address = "http://127.0.0.1:" + std::to_string(listener.port) + "/a";
        httpresponse_free(fetch(address));
        HTTPRESPONSE* second = fetch(address);
        server.join();
        EXPECT_FALSE(reused);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(body_of(second), "fresh");
        httpresponse_free(second);
    }
}

// Interim answers come before the final one: the fetch reads past them to
// the answer it asked for, which is what the caller gets.
TEST_F(HttpClientTest, InterimAnswersAreReadPastToTheFinalOne) {
    const std::string final_answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const struct {
        const char* what;
        std::string interim;
    } cases[] = {
        {"early hints", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"},
        {"processing, hints", "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n"},
        {"continue", "HTTP/1.1 100 Continue\r\n\r\n"},
        {"an unknown one", "HTTP/1.1 150 Whatever\r\nX-A: b\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OneShotServer server(c.interim + final_answer);
        HTTPRESPONSE* response = fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/");
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->header->status, 200);
        EXPECT_EQ(body_of(response), "ok");
        httpresponse_free(response);
    }
}

// A server that switches protocols though no Upgrade was asked for has left
// HTTP on that connection: the fetch gets no response, and what the server
// writes there afterwards is never read as the answer to a later fetch.
TEST_F(HttpClientTest, AnUnaskedSwitchGivesNoResponseAndEndsItsConnection) {
    nettest::Listener listener;
    std::atomic<bool> first_done{false};
    bool reused = false;
    std::thread server([&] {
        int first = listener.accept_one();
        nettest::read_until(first, "\r\n\r\n");
        nettest::send_all(first, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                                 "Upgrade: websocket\r\n\r\n");
        for (int waited = 0; !first_done && waited < 10000; waited += 10)
            usleep(10000);
        nettest::send_all(first, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nPOISONED");
        reused = next_request_reuses(listener, first);
    });
    const std::string address = "http://127.0.0.1:" + std::to_string(listener.port) + "/a";
    HTTPRESPONSE* first = fetch(address);
    first_done = true;
    EXPECT_EQ(first, nullptr);
    httpresponse_free(first);
    HTTPRESPONSE* second = fetch(address);
    server.join();
    EXPECT_FALSE(reused);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(body_of(second), "fresh");
    httpresponse_free(second);
}

TEST_F(HttpClientTest, CredentialsInTheUrlTravelAsBasic) {
    OneShotServer server("HTTP/1.1 204 No Content\r\n\r\n");
    HTTPRESPONSE* response =
        fetch("http://admin:s3%3Aret@127.0.0.1:" + std::to_string(server.port()) + "/x");
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->header->status, 204);
    EXPECT_EQ(response->body->size, 0u);
    httpresponse_free(response);
    // base64("admin:s3:ret"): the user part is percent-decoded
    EXPECT_NE(server.request.find("\r\nAuthorization: Basic YWRtaW46czM6cmV0\r\n"),
              std::string::npos)
        << server.request;
}

TEST_F(HttpClientTest, BodiesAreReadByTheirFraming) {
    struct Case {
        const char* what;
        const char* reply;
        const char* body; // NULL: the fetch must fail
    };
    const Case cases[] = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "4\r\nabcd\r\n3;ext=1\r\nefg\r\n0\r\nTrailer: t\r\n\r\n", "abcdefg"},
        {"until close", "HTTP/1.0 200 OK\r\n\r\nto the end", "to the end"},
        {"status 500 with a body", "HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\nno", "no"},
        {"shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", nullptr},
        {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc",
         nullptr},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", nullptr},
        {"trailer folded", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "2\r\nab\r\n0\r\nTrailer: t\r\n u\r\n\r\n", "ab"},
        {"trailer line that is no field", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                          "2\r\nab\r\n0\r\nHTTP/1.1 200 OK\r\n\r\n", nullptr},
        {"closes without answering", "", nullptr},
        {"header never ends", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OneShotServer server(c.reply);
        HTTPRESPONSE* response = fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/");
        if (c.body == nullptr) {
            EXPECT_EQ(response, nullptr);
            httpresponse_free(response);
            continue;
        }
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(body_of(response), c.body);
        httpresponse_free(response);
    }
}

// A chunked body's trailer counts against the body's bound: a server that
// pours out trailer lines without end is cut at the bound, as a body
// without end is, and the fetch fails as too large.
TEST_F(HttpClientTest, TrailerLinesWithoutEndAreCutAtTheBodysBound) {
    nettest::Listener listener;
    std::atomic<bool> cut{false};
    std::thread server([&] {
        int fd = listener.accept_one();
        nettest::read_until(fd, "\r\n\r\n");
        nettest::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "4\r\nabcd\r\n0\r\n");
        std::string lines;
        while (lines.size() < 65536)
            lines += "X-Trailer: t\r\n";
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until)
            if (send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) <= 0) {
                cut = true;
                break;
            }
        close(fd);
    });
    URL* url = url_parse(("http://127.0.0.1:" + std::to_string(listener.port) + "/").c_str());
    bool too_large = false;
    auto begin = std::chrono::steady_clock::now();
    HTTPRESPONSE* response = http_fetch(url, nullptr, 1 << 20, &too_large);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    url_free(url);
    EXPECT_EQ(response, nullptr);
    httpresponse_free(response);
    EXPECT_TRUE(too_large);
    EXPECT_LT(took, 10.0);
    server.join();
    EXPECT_TRUE(cut);
}

TEST_F(HttpClientTest, NothingListeningGivesNoResponse) {
    EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(nettest::unused_port()) + "/"), nullptr);
    EXPECT_EQ(fetch("ftp://127.0.0.1/file"), nullptr);

    int status = -1;
    Filebuf* body = reinterpret_cast<Filebuf*>(1);
    EXPECT_EQ(http_fetch_document("not a url", &status, &body), 0);
    EXPECT_EQ(body, nullptr);
}

TEST_F(HttpClientTest, TheDocumentFetchHandsOverOnlyA200Body) {
    struct Case {
        const char* reply;
        int status;
        const char* body; // NULL: none handed over
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nxml", 200, "xml"},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnot", 404, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        OneShotServer server(c.reply);
        int status = 0;
        Filebuf* body = nullptr;
        ASSERT_EQ(http_fetch_document("http://127.0.0.1:" + std::to_string(server.port()) + "/c",
                                      &status, &body),
                  1);
        EXPECT_EQ(status, c.status);
        if (c.body == nullptr) {
            EXPECT_EQ(body, nullptr);
            continue;
        }
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(std::string(body->data, body->size), c.body);
        delete body;
    }
}
