"""Shared set-up of the Azure command tests that run a launcher as a child
process: the child's environment (the fake ARM, the test secret, S3 at a
local moto server), the input files, and an S3 store to look into.

    from armcmd_kit import run_command, write_yaml, s3_store, SECRET_ENV
"""
import os
import subprocess
import sys

import boto3
import pytest
import yaml
from fakes.awsserver import moto_server

from test_account_utils import REGION, aws_env  # the AWS environment of a child process

SECRET_ENV = "KT_TEST_CMD_ARM_SECRET"
BUCKET = "kt-cmd-store"
S3_ACCOUNT = "123456789012"


class S3Store:
    """The moto server and a client of it."""

    def __init__(self, url):
        self.url = url
        self.client = boto3.client("s3", endpoint_url=url, region_name=REGION, **{
            "aws_access_key_id": "testing", "aws_secret_access_key": "testing"})

    @property
    def section(self):
        """The input's `s3` section for this store."""
        return {"name": BUCKET, "account": S3_ACCOUNT, "region": REGION, "role_name": "kt-store"}

    def put(self, key, body=b"{}"):
        self.client.put_object(Bucket=BUCKET, Key=key, Body=body)

    def keys(self):
        reply = self.client.list_objects_v2(Bucket=BUCKET)
        return sorted(o["Key"] for o in reply.get("Contents", []))

    def clear(self):
        for key in self.keys():
            self.client.delete_object(Bucket=BUCKET, Key=key)


@pytest.fixture(scope="module")
def s3_server():
    with moto_server() as url:
        store = S3Store(url)
        store.client.create_bucket(Bucket=BUCKET)
        yield store


@pytest.fixture
def s3_store(s3_server):
    s3_server.clear()
    return s3_server


def write_yaml(path, data):
    path.write_text(yaml.safe_dump(data, sort_keys=False))
    return str(path)


def credential_section(arm):
    """An azure_cred section whose default application logs in to the fake."""
    return {
        "quorvel": {
            "arm_application_secret_env": SECRET_ENV,
            "arm_application_id": arm.client_id,
            "arm_directory_id": arm.tenant_id,
        }
    }


def run_command(module, args, arm, cwd, s3=None, env=None):
    """Runs `python -m <module> <args>` with the fake ARM's environment and
    the test secret; returns the CompletedProcess."""
    full = dict(os.environ)
    for name in ("AWS_PROFILE", "AWS_SESSION_TOKEN", "ARM_TENANT_ID", "ARM_CLIENT_ID", "ARM_CLIENT_SECRET"):
        full.pop(name, None)
    full.update(arm.env)
    full[SECRET_ENV] = arm.client_secret
    if s3 is not None:
        full.update(aws_env(s3.url))
    full.update(env or {})
    for name, value in list(full.items()):
        if value is None:
            del full[name]
    return subprocess.run(
        [sys.executable, "-m", module] + list(args),
        cwd=str(cwd),
        env=full,
        capture_output=True,
        text=True,
        timeout=120,
    )
