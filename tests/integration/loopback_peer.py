"""A scripted peer's listening side: a socket on a free loopback port whose
connections are each served by the subclass's handle(client) in a thread of
their own. A subclass sets what its handle needs before calling
LoopbackPeer.__init__, which starts accepting at once; stop() closes the
listener for good (connections being served run on)."""

import socket
import threading


class LoopbackPeer:
    def __init__(self):
        self.connections = 0
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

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
        # A close alone leaves the thread blocked in accept holding the
        # listener: it goes on listening, and answers with this peer's script
        # whatever connects to its port later, a later test's request too.
        # The shutdown ends the listening and wakes the thread.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
