"""A scripted origin served by processes of its own, for the tests that load
the daemon with many clients at once: an origin inside the test's process
shares its interpreter lock with the test's clients and checks, and falls
behind the daemon on a busy machine (connections it is too slow to accept,
answers it is too slow to write), which the daemon then rightly reports as
the origin's failure.

The listener, with a deep backlog, is made before the workers start, so
its port is known and connections queue from the first moment. Each
worker, forked before the test starts any thread of its own, accepts on it
and answers every connection in a thread of its own by the script, as
ScriptedOrigin does: `script(request, client)` writes the whole answer and
returns "close" to end the connection. Whatever the script keeps stays in
its worker: the test learns what the origin did from what the daemon and
the clients show. A worker ends when stop() is called, or with the test's
process."""

import ctypes
import multiprocessing
import signal
import socket
import threading

from loopback_peer import BACKLOG
from test_request_road import ScriptedOrigin

PR_SET_PDEATHSIG = 1


class OriginProcesses:
    def __init__(self, script, processes=4):
        self.script = script
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=BACKLOG)
        self.port = self.listener.getsockname()[1]
        context = multiprocessing.get_context("fork")
        self.workers = [context.Process(target=self._serve, daemon=True)
                        for _ in range(processes)]
        for worker in self.workers:
            worker.start()

    def _serve(self):
        # Not left behind by a test process that is killed.
        ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(client,), daemon=True).start()

    def _handle(self, client):
        client.settimeout(60)
        pending = b""
        try:
            while True:
                request, pending = ScriptedOrigin.read_request(client, pending)
                if request is None or self.script(request, client) == "close":
                    return
        except OSError:
            return
        finally:
            client.close()

    def stop(self):
        for worker in self.workers:
            worker.terminate()
        for worker in self.workers:
            worker.join(30)
        self.listener.close()
