"""A scripted peer's listening side: a socket on a free loopback port whose
connections are each served by the subclass's handle(client) in a thread of
their own. A subclass sets what its handle needs before calling
LoopbackPeer.__init__, which starts accepting at once; stop() ends the
accepting and closes the listener (connections being served run on)."""

import socket
import threading

# Connections the system completes for a peer before it accepts them: as
# deep as the system allows, so that a peer whose accepting thread waits
# for the interpreter (the test's clients and checks run beside it) never
# lets a connection of the daemon's go unanswered; the daemon would
# rightly report that peer as failing.
BACKLOG = 4096

# How long stop() waits for the accepting thread, woken at once, to end: a
# bound only a broken system reaches, however busy the machine.
ACCEPT_END_BOUND = 30.0


class LoopbackPeer:
    def __init__(self):
        self.connections = 0
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=BACKLOG)
        self.port = self.listener.getsockname()[1]
        self.accepting = threading.Thread(target=self.serve, daemon=True)
        self.accepting.start()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.handle, args=(client,), daemon=True).start()

    def handle(self, client):
        raise NotImplementedError

    def stop(self):
        # A close alone leaves the accepting thread inside accept() on the
        # descriptor's number: the socket listens on, and a signal that
        # restarts the call (a child's exit while the test's thread blocks
        # signals to start a process) makes it accept on whatever socket
        # took that number since, such as the listener of a peer of a later
        # test, whose connections this peer's script would then answer. The
        # shutdown wakes the call (it fails), and the number is given back
        # only once the thread has ended.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.accepting.join(ACCEPT_END_BOUND)
        if self.accepting.is_alive():
            raise AssertionError("the peer on port %d still accepts after its listener was "
                                 "shut down" % self.port)
        self.listener.close()
