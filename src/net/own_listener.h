// Whether an address and port lead back to this daemon: to one of its own
// listeners (the listener table of net/network.h), as the system would route
// a connection made to them.
//
// Contract:
// - A listener bound to one address is reached through that address. A
//   listener on every address (0.0.0.0) is reached through every address the
//   host answers on: the addresses of its interfaces, and the whole block of
//   a loopback interface (127.0.0.0/8 on Linux). A listener bound to a
//   loopback address is taken as reached through every address of the block
//   the host answers on, whichever one a request names. The address 0.0.0.0
//   itself is the local host (a connection to it goes to 127.0.0.1).
// - Only listeners that are open count; the test is made afresh on every call
//   (the host's addresses may change while the daemon runs). It costs a
//   system call or two, and only when the port is one a listener uses:
//   own_listener_port is the cheap first test.
// - No lock: the listener table changes only at start-up and at shutdown.
#pragma once

#include <netinet/in.h>

// Whether a listener of this daemon is open on `port`.
bool own_listener_port(int port);

// Whether a connection to address:port would reach a listener of this
// daemon (address in network order).
bool own_listener(struct in_addr address, int port);

// Whether the host answers on `address`: one of its interfaces' addresses,
// any address of a loopback interface's block, or 0.0.0.0.
bool host_answers_on(struct in_addr address);
