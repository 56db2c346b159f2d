"""Shared set-up of the hub-connection, VNet-manager and traffic-switch tests:
the credential context pointed at the fake ARM, clients made as the library
makes them, and log reading.

    from armswitch_kit import scope, logs, lines, SUB, nc   # scope, logs: fixtures
"""
import logging

import pytest
from azure.mgmt.network import NetworkManagementClient

import kt.arm.res.InputScope

SUB = "5b1c0e7a-0000-4000-8000-000000000001"
HUB_SUB = "5b1c0e7a-0000-4000-8000-0000000000b0"
OTHER_SUB = "5b1c0e7a-0000-4000-8000-0000000000c0"
SECRET_ENV = "KT_TEST_SWITCH_ARM_SECRET"
GUID = "0f6d3c1e-8a1b-4c2d-9e3f-0123456789ab"


def _reset_scope():
    cls = kt.arm.res.InputScope.InputScope
    if "instance" in cls.__dict__:
        delattr(cls, "instance")


@pytest.fixture
def scope(arm, monkeypatch):
    """The process's InputScope, fresh, with a credential map whose default
    entry logs in to the fake ARM; dry-run flags put back afterwards."""
    _reset_scope()
    monkeypatch.setenv(SECRET_ENV, arm.client_secret)
    instance = kt.arm.res.InputScope.InputScope()
    instance.setSubscriptionMap(
        {"quorvel": {"dir_id": arm.tenant_id, "app_id": arm.client_id, "secret_env": SECRET_ENV}}
    )
    yield instance
    _reset_scope()


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger="kt")
    return caplog


def lines(caplog, logger, level=None):
    """The messages of one logger (and, with `level`, of that level only)."""
    return [
        r.getMessage()
        for r in caplog.records
        if r.name == logger and (level is None or r.levelno == level)
    ]


def nc(arm, sub=SUB):
    """A network client of one subscription against the fake."""
    return NetworkManagementClient(arm.credential(), sub, base_url=arm.endpoint)


def changes(arm):
    """The changing requests as (method, lower-case path) pairs."""
    return [(r.method, r.path.lower()) for r in arm.changes()]
