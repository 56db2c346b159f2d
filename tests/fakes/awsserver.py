"""A moto server on 127.0.0.1 for commands run as subprocesses (they reach it
through AWS_ENDPOINT_URL)."""
import contextlib

import requests
from moto.server import ThreadedMotoServer


@contextlib.contextmanager
def moto_server():
    """Starts a moto server on a free loopback port; yields its URL. moto keeps
    its accounts in the process, so what earlier tests made is reset first:
    each server starts empty, and seeded ids come out the same in any order."""
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        url = "http://%s:%d" % server.get_host_and_port()
        requests.post(url + "/moto-api/reset", timeout=30).raise_for_status()
        yield url
    finally:
        server.stop()
