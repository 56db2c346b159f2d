"""Loopback fakes of the services kt talks to, for the tests.

controller: the Quorvel controller's REST API over HTTPS on 127.0.0.1, with
its `controller` fixture (import it into the test module that uses it).
"""
