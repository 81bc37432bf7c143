"""The scripted peers' listening side (loopback_peer.py), which most tests'
origins are made of: a peer that was stopped answers nothing more. A test
that asks its own origin must get that origin's answer, never the answer of
an origin an earlier test of the same process stopped, even where the later
listener took the descriptor number of the earlier one and a signal
restarts the calls the earlier one's threads were blocked in."""
import os
import signal
import socket
import subprocess

from conftest import read_text, wait_for
from loopback_peer import LoopbackPeer


class Answering(LoopbackPeer):
    """Answers every connection with its `word` and closes it."""

    def __init__(self, word):
        self.word = word
        LoopbackPeer.__init__(self)

    def handle(self, client):
        with client:
            client.sendall(self.word)


def blocked_on(thread, number):
    """The thread is inside a system call on the descriptor `number` (its
    first argument)."""
    call = read_text("/proc/self/task/%d/syscall" % thread.native_id).split()
    return len(call) > 1 and call[1] == hex(number)


def pending_for_the_process(signo):
    """The signal waits for a thread of this process to take it."""
    for line in read_text("/proc/self/status").splitlines():
        if line.startswith("ShdPnd:"):
            return (int(line.split()[1], 16) >> (signo - 1)) & 1 == 1
    return False


def hold_numbers_below(number):
    """Descriptors on every free number below `number` (which is free), so
    that the next socket made takes `number`; the caller closes them."""
    held = []
    while True:
        fd = os.open(os.devnull, os.O_RDONLY)
        if fd >= number:
            os.close(fd)
            return held
        held.append(fd)


def answer(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
        received = b""
        while True:
            piece = client.recv(64)
            if not piece:
                return received
            received += piece


def test_a_stopped_peer_never_answers_the_connections_of_a_later_one():
    earlier = Answering(b"earlier")
    number = earlier.listener.fileno()
    assert wait_for(lambda: blocked_on(earlier.accepting, number))
    earlier.stop()

    held = hold_numbers_below(number)
    # With SIGCHLD blocked here (and in the later peer's thread, which
    # inherits the mask), the exit of a child is a signal that only the
    # earlier peer's thread can take, if it is still there: it wakes the
    # call that thread is in, which the system restarts as it was made.
    saved = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
    try:
        later = Answering(b"later")
        subprocess.run(["true"], check=True)
        # Taken (and the call restarted) before anything is asked, unless
        # nothing is left to take it.
        assert wait_for(lambda: not earlier.accepting.is_alive()
                        or not pending_for_the_process(signal.SIGCHLD))
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, saved)
        for fd in held:
            os.close(fd)
    try:
        assert later.listener.fileno() == number
        # Waiting threads take connections in turn: a second accepting
        # thread would take one of these.
        assert [answer(later.port) for _ in range(4)] == [b"later"] * 4
        assert later.connections == 4
    finally:
        later.stop()
