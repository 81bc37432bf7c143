// Requests that would come back to the proxy: this proxy's own entry found
// in Via values of every shape, and targets (addresses and names) judged
// against its listeners, with the breach logged.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "core/daemon.h"
#include "http/detour.h"
#include "net/connection.h"
#include "net/network.h"
#include "support/net_test_support.h"

namespace {

class DetourTest : public nettest::ListenerTest {
protected:
    void SetUp() override {
        ListenerTest::SetUp();
        port = nettest::unused_port();
        ASSERT_GE(net_listen(port, "127.0.0.1"), 0);
    }

    // This proxy's entry for an address and port, as it writes it.
    static std::string entry(const std::string& address, int entry_port) {
        return address + ":" + std::to_string(entry_port) + " (Kestrivan " + product_version +
               ")";
    }

    int port = 0;
};

} // namespace

TEST_F(DetourTest, ViaNamesThisProxyOnlyByItsOwnEntry) {
    const std::string own = entry("127.0.0.1", port);
    int unused = nettest::unused_port();
    const struct {
        const char* why;
        std::string via;
        const char* client;
        bool names;
    } cases[] = {
        {"its entry alone", own, "127.0.0.1", true},
        {"after a protocol word", "1.1 " + own, "127.0.0.7", true},
        {"after the protocol of an HTTP/1.0 message", "1.0 " + own, "127.0.0.1", true},
        {"after another proxy's entry", "1.1 squid.test (squid/5.7), " + own, "127.0.0.1",
         true},
        {"before another proxy's entry", own + ",1.0 fred", "127.0.0.1", true},
        {"blanks around it", "  HTTP/1.1   " + own + "  ", "127.0.0.1", true},
        {"another address of the loopback block", entry("127.0.0.9", port), "127.0.0.1", true},
        {"a comma inside another entry's comment",
         "1.1 x (one, two), " + own, "127.0.0.1", true},
        // A loopback entry from a client elsewhere was written by a proxy on
        // that client's own host.
        {"loopback entry, request from another host", own, "192.0.2.1", false},
        {"loopback entry, no client address", own, nullptr, false},
        {"another version", "127.0.0.1:" + std::to_string(port) + " (Kestrivan 0.0-other)",
         "127.0.0.1", false},
        {"another port", entry("127.0.0.1", unused), "127.0.0.1", false},
        {"an address of another host", entry("192.0.2.1", port), "127.0.0.1", false},
        {"without the comment", "127.0.0.1:" + std::to_string(port), "127.0.0.1", false},
        {"a name instead of an address", entry("localhost", port), "127.0.0.1", false},
        {"inside another entry's comment",
         "1.1 x (a \\) b, " + own + ")", "127.0.0.1", false},
        {"port out of range", entry("127.0.0.1", port + 65536), "127.0.0.1", false},
        {"empty", "", "127.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(via_names_this_proxy(c.via.c_str(), c.client), c.names)
            << c.why << ": " << c.via;
    EXPECT_FALSE(via_names_this_proxy(nullptr, "127.0.0.1"));
}

// An entry naming an address of the host other than loopback is this
// proxy's whoever sends it back: no other host has that address.
TEST_F(DetourTest, ViaEntryOfTheHostsOwnAddressCountsFromAnywhere) {
    int everywhere = nettest::unused_port();
    ASSERT_GE(net_listen(everywhere, nullptr), 0);
    std::string own = nettest::host_address();
    if (own.empty())
        GTEST_SKIP() << "the host has no address but loopback";
    EXPECT_TRUE(via_names_this_proxy(entry(own, everywhere).c_str(), "198.51.100.9"));
    EXPECT_TRUE(via_names_this_proxy(entry(own, everywhere).c_str(), nullptr));
    // The loopback listener is not reached through that address.
    EXPECT_FALSE(via_names_this_proxy(entry(own, port).c_str(), "127.0.0.1"));
}

TEST_F(DetourTest, TargetsAreJudgedByTheAddressTheyResolveTo) {
    CONNECTION_T* connection = connection_new();
    connection->client_ip = xstrdup("127.0.0.44");
    const struct {
        const char* host;
        int port;
        bool refused;
    } cases[] = {
        {"127.0.0.1", port, true},
        {"localhost", port, true},
        {"LocalHost", port, true},
        {"2130706433", port, true}, // 127.0.0.1 written as one number
        {"127.1", port, true},
        {"0.0.0.0", port, true},
        {"192.0.2.1", port, false},
        {"", port, false}, // resolves to nothing: reaches nothing
        {"127.0.0.1", nettest::unused_port(), false},
        {nullptr, port, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detour_target_refused(connection, c.host, c.port), c.refused)
            << (c.host != nullptr ? c.host : "NULL");
    std::string text = log();
    EXPECT_NE(text.find("[IP:127.0.0.44] Breach: denied: own listener: localhost:" +
                        std::to_string(port) + " (127.0.0.1)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("192.0.2.1:"), std::string::npos) << text;

    // The judge of a connection: the same decision on the resolved address;
    // the prefetcher is named as the one who asked.
    connection->flags |= CONN_PREFETCH;
    detour_judge_t judge = {connection, "me.example"};
    struct in_addr address;
    inet_pton(AF_INET, "127.0.0.1", &address);
    EXPECT_FALSE(detour_connect_judge(address, port, &judge));
    inet_pton(AF_INET, "192.0.2.1", &address);
    EXPECT_TRUE(detour_connect_judge(address, port, &judge));
    EXPECT_NE(log().find("[IP:prefetch] Breach: denied: own listener: me.example:" +
                         std::to_string(port) + " (127.0.0.1)"),
              std::string::npos);

    // net_connect with the judge connects nothing to the listener.
    struct in_addr any;
    any.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(net_connect("localhost", port, any, 5, detour_connect_judge, &judge),
              NET_CONNECT_REFUSED);
    EXPECT_EQ(net_accept(0), nullptr);
    connection_free(connection);
}
