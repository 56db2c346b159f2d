"""The Azure input fixtures of tests/fixtures/azure and their test-only secrets.

    from azfixtures import fixture_path, arm_secrets   # arm_secrets: a pytest fixture
"""
import pathlib

import pytest

FIXTURES = pathlib.Path(__file__).parent / "fixtures" / "azure"

# Test-only client secrets, one per application of the fixtures.
SECRETS = {
    "KT_TEST_ARM_SECRET_QUORVEL": "test-secret-quorvel",
    "KT_TEST_ARM_SECRET_EAST": "test-secret-east",
    "KT_TEST_ARM_SECRET_EAST2": "test-secret-east2",
    "KT_TEST_ARM_SECRET_WEST": "test-secret-west",
}

TENANT = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"
SUB_EAST = "11111111-1111-4111-8111-111111111111"
SUB_WEST = "22222222-2222-4222-8222-222222222222"
SUB_UNLISTED = "33333333-3333-4333-8333-333333333333"


def fixture_path(name):
    """The path text of a fixture: "full", "minimal" or "span_admin"."""
    return str(FIXTURES / (name + ".yaml"))


@pytest.fixture
def arm_secrets(monkeypatch):
    """Sets the fixtures' secret variables for one test; returns them."""
    for name, value in SECRETS.items():
        monkeypatch.setenv(name, value)
    return dict(SECRETS)
