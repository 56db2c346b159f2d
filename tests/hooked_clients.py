"""Ctrl-C planted in a run from a hook, as the operator presses it.

A real Ctrl-C reaches the process's main thread while the request that a
hook stands for is under way, whichever thread sends it (a transfer thread
of the store sends the uploads and downloads). A hook that runs in such a
thread sends SIGINT to the main thread and waits until it has landed there:
an interrupt left pending lands wherever the main thread happens to be
next, later in the run or after it, in the test harness itself.
"""
import contextlib
import signal
import threading

# How long a transfer thread waits for its Ctrl-C to land in the main thread.
LANDING = 60.0


class _Landing:
    event = threading.Event()
    late = []  # what a Ctrl-C that did not land in time was sent for


def _on_sigint(signum, frame):
    _Landing.event.set()
    raise KeyboardInterrupt


@contextlib.contextmanager
def ctrl_c_lands():
    """SIGINT raises KeyboardInterrupt in the main thread meanwhile, and tells
    press_ctrl_c() that it landed; the handler before is put back after."""
    previous = signal.signal(signal.SIGINT, _on_sigint)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def press_ctrl_c(what=""):
    """Ctrl-C now: KeyboardInterrupt where the main thread runs. In the main
    thread it is raised here; from another thread, SIGINT goes to the main
    thread and this returns once it has landed there (under ctrl_c_lands()).
    One that does not land within LANDING is named in late_ctrl_c()."""
    if threading.current_thread() is threading.main_thread():
        raise KeyboardInterrupt
    _Landing.event.clear()
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    if not _Landing.event.wait(LANDING):
        _Landing.late.append(what or threading.current_thread().name)


def late_ctrl_c():
    """What each Ctrl-C sent from another thread that had not landed in time
    was sent for, since the last call; the list is emptied."""
    late, _Landing.late[:] = list(_Landing.late), []
    return late
