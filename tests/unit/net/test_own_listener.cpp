// Whether an address and port lead to one of the daemon's own listeners: a
// listener on one address, on every address, on a loopback address, the
// host's other addresses, 0.0.0.0, and listeners that have been closed.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "net/network.h"
#include "net/own_listener.h"
#include "support/net_test_support.h"

namespace {

using OwnListenerTest = nettest::ListenerTest;

struct in_addr address_of(const char* text) {
    struct in_addr address;
    EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
    return address;
}

} // namespace

TEST_F(OwnListenerTest, EveryAddressAListenerIsReachedThrough) {
    int loopback = nettest::unused_port();
    int everywhere = nettest::unused_port();
    int other_host = nettest::unused_port();
    ASSERT_GE(net_listen(loopback, "127.0.0.1"), 0);
    ASSERT_GE(net_listen(everywhere, nullptr), 0);
    ASSERT_GE(net_listen(other_host, "127.0.0.2"), 0);
    int unused = nettest::unused_port();
    std::string own = nettest::host_address();

    const struct {
        const char* address;
        int port;
        bool own;
    } cases[] = {
        {"127.0.0.1", loopback, true},
        // The loopback block answers as a whole where the host answers on it.
        {"127.0.0.5", loopback, true},
        {"127.255.255.254", loopback, true},
        {"0.0.0.0", loopback, true}, // connected to as 127.0.0.1
        {"192.0.2.1", loopback, false},
        {"127.0.0.1", unused, false},
        {"127.0.0.1", everywhere, true},
        {"127.9.8.7", everywhere, true},
        {"0.0.0.0", everywhere, true},
        {"192.0.2.1", everywhere, false},
        {"10.255.255.254", everywhere, false},
        {"127.0.0.2", other_host, true},
        {"127.0.0.3", other_host, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(own_listener(address_of(c.address), c.port), c.own)
            << c.address << ":" << c.port;
    EXPECT_TRUE(own_listener_port(loopback));
    EXPECT_TRUE(own_listener_port(everywhere));
    EXPECT_FALSE(own_listener_port(unused));
    EXPECT_FALSE(own_listener_port(0));
    if (!own.empty()) {
        // The host's own address reaches the listener on every address,
        // not the one bound to loopback.
        EXPECT_TRUE(own_listener(address_of(own.c_str()), everywhere)) << own;
        EXPECT_FALSE(own_listener(address_of(own.c_str()), loopback)) << own;
        EXPECT_TRUE(host_answers_on(address_of(own.c_str()))) << own;
    }

    // Closed listeners lead nowhere.
    net_listen_closeall();
    EXPECT_FALSE(own_listener(address_of("127.0.0.1"), loopback));
    EXPECT_FALSE(own_listener(address_of("127.0.0.1"), everywhere));
    EXPECT_FALSE(own_listener_port(everywhere));
}

TEST_F(OwnListenerTest, TheHostAnswersOnItsAddressesAndTheLoopbackBlock) {
    for (const char* address : {"127.0.0.1", "127.1.2.3", "0.0.0.0"})
        EXPECT_TRUE(host_answers_on(address_of(address))) << address;
    for (const char* address : {"192.0.2.1", "198.51.100.7", "255.255.255.255"})
        EXPECT_FALSE(host_answers_on(address_of(address))) << address;
}
