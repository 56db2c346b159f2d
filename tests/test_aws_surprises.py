"""The surprise table: every AWS operation the discovery sends, met by each
surprise an operator meets, one at a time, after a last good run.

The discovery runs in this process against moto (mock_aws, one landscape per
test worker) seeded with the sample landscape of examples/aws, with the sample
input less the two VPCs that the discovery names with an ERROR line of
their own (spoke-migrated holds a spoke gateway, legacy-batch a route to an
instance): the clean run here ends 0. Its first run,
complete and with --s3backup, is the last good run: its account folder and
its store are kept. Each row then runs the discovery again, from that
folder and store, with one surprise injected through a botocore event hook
on every client:

- refused: the service's refusal (403: UnauthorizedOperation for EC2,
  AccessDenied for STS and S3) on every send of the operation;
- throttled: the service's throttling answer (RequestLimitExceeded,
  Throttling, SlowDown) on every send, past all the client's retries (their
  pauses patched to nothing);
- Ctrl-C as the operation is sent, at its first send and at its last.

Each row runs with one setting of the input changed from the good run's (a
route-table tag, the provider pin, the gateway size) or none, so that a file
rewritten before the stop shows: the rows take the settings in turn, and
KT_TABLES_FULL=1 runs every row with each of them.

After each row: no traceback; status 1 for a refusal or throttling and 130
for Ctrl-C, never 0; the whole output folder (the shared module folder, the
account folder and the folder of another account the input does not name;
the run logs aside) byte for byte the last good run's, and untouched unless
the run had reached the backup (the account complete, its files put in
place again as they were); the store as the run found it (the run logs
stored beside the folder aside); and a run without the surprise ends 0 with
the files and store of a clean run of the same input.

The steps that make the store's bucket (CreateBucket, PutPublicAccessBlock,
PutBucketVersioning) are sent only when the bucket is missing: their rows
start without the bucket, and the store the run found is none.

kt-planaid's file actions are met by Ctrl-C at each rename and removal (an
audit hook on "os.rename" and "os.remove"): the same action run again
finishes it, and --restore after a stopped --pre_destroy puts every file
back; no VPC is left with half its files renamed.
"""
import collections
import contextlib
import hashlib
import io
import json
import logging
import os
import pathlib
import shutil
import sys
import threading
import time
import types

import boto3
import botocore.endpoint
import botocore.session
import pytest
import yaml
from botocore.awsrequest import AWSResponse
from moto import mock_aws
from moto.core.model_instances import reset_model_data
from moto.core.models import botocore_stubber
from moto.moto_api._internal import mock_random

from conftest import _reset_runmark, process_state_kept
from hooked_clients import ctrl_c_lands, late_ctrl_c, press_ctrl_c

import kt._discovery as discovery  # noqa: E402
import kt._planaid as planaid  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples" / "aws"
sys.path.insert(0, str(EXAMPLES))
import seed_landscape  # noqa: E402

ACCOUNT = "123456789012"
BUCKET = "kt-discovery-123456789012"
ERRED = {"vpc-2c1da12415a635fb6", "vpc-2e605ed792c169d23"}  # spoke-migrated, legacy-batch
STORE_ROLE = "kt-s3-store"
ACCOUNT_ROLE = "kt-discovery"

# The operations a run sends, (service, operation, what else picks the call).
EC2_READS = ["DescribeAccountAttributes", "DescribeAddresses", "DescribeAvailabilityZones", "DescribeInstances",
             "DescribeInternetGateways", "DescribeNatGateways", "DescribeNetworkInterfaces", "DescribeRouteTables",
             "DescribeSubnets", "DescribeTransitGatewayVpcAttachments", "DescribeTransitGateways",
             "DescribeVpcEndpoints", "DescribeVpcPeeringConnections", "DescribeVpcs", "DescribeVpnConnections",
             "DescribeVpnGateways"]
STORE_MADE = ["CreateBucket", "PutPublicAccessBlock", "PutBucketVersioning"]
STORE_KEPT = ["HeadBucket", "GetBucketVersioning", "GetPublicAccessBlock", "PutObject"]
OPERATIONS = ([("ec2", name, None) for name in EC2_READS]
              + [("sts", "AssumeRole", STORE_ROLE), ("sts", "AssumeRole", ACCOUNT_ROLE)]
              + [("s3", name, None) for name in STORE_KEPT + STORE_MADE])
SURPRISES = ["refused", "throttled", "Ctrl-C at the first send", "Ctrl-C at the last send"]
OTHER_ACCOUNT = "210987654321"  # an account folder (and its stored copies) of an earlier input


def _route_table_tag(data):
    data["config"]["route_table_tags"][0]["value"] = "kt-rewritten"


def _provider_pin(data):
    data["terraform"]["quorvel_provider"] = "2.24.1"


def _gateway_size(data):
    data["account_info"][0]["spoke_gw_size"] = "t3.large"


# One setting changed from the good run's input, so that a file a run
# rewrites before it stops differs from the last good run's.
VARIANTS = {"as before": None, "a route-table tag": _route_table_tag, "the provider pin": _provider_pin,
            "the gateway size": _gateway_size}

# Every row of the sampled tables runs with this set to 1.
FULL = os.environ.get("KT_TABLES_FULL") == "1"


def varied(text, variant):
    """The input `text` with the setting `variant` changed."""
    if VARIANTS[variant] is None:
        return text
    data = yaml.safe_load(text)
    VARIANTS[variant](data)
    return yaml.safe_dump(data)

REFUSALS = {"ec2": ("UnauthorizedOperation", 403), "sts": ("AccessDenied", 403), "s3": ("AccessDenied", 403),
            "service-quotas": ("AccessDeniedException", 400)}
THROTTLES = {"ec2": ("RequestLimitExceeded", 503), "sts": ("Throttling", 400), "s3": ("SlowDown", 503),
             "service-quotas": ("TooManyRequestsException", 400)}


# ---------------------------------------------------------------- the surprise hook


class _Raw:
    def __init__(self, body):
        self._body = body

    def stream(self, **_):
        yield self._body


def answer(service, operation, code, status):
    """The service's error answer, in its protocol's form."""
    if service == "service-quotas":  # JSON
        body = '{"__type": "%s", "message": "surprise"}' % code
    elif service == "ec2":
        body = ("<Response><Errors><Error><Code>%s</Code><Message>surprise</Message></Error></Errors>"
                "<RequestID>r</RequestID></Response>" % code)
    elif service == "sts":
        body = ("<ErrorResponse><Error><Type>Sender</Type><Code>%s</Code><Message>surprise</Message></Error>"
                "<RequestId>r</RequestId></ErrorResponse>" % code)
    else:  # S3 answers HEAD without a body
        body = "" if operation == "HeadBucket" else (
            "<Error><Code>%s</Code><Message>surprise</Message><RequestId>r</RequestId></Error>" % code)
    return AWSResponse("https://aws.invalid/", status, {"x-amzn-requestid": "r"}, _Raw(body.encode()))


class Hook:
    """What the before-send handler of every client does in place of moto's:
    counts the sends of each target, and plants the armed surprise; what it
    does not answer, moto answers."""

    def __init__(self):
        self.lock = threading.Lock()
        self.target, self.kind, self.at = None, None, None
        self.sends = collections.Counter()
        self.interrupted = 0
        # service -> what answers its requests where moto has no answer:
        # desk(operation, request) gives the response, or None for moto's.
        self.desks = {}

    @staticmethod
    def targets(service, operation, request):
        found = [(service, operation, None)]
        if operation == "AssumeRole":
            body = request.body if isinstance(request.body, str) else (request.body or b"").decode()
            found += [(service, operation, role) for role in (STORE_ROLE, ACCOUNT_ROLE) if "role%2F" + role in body]
        return found

    def arm(self, target, kind, at=None):
        self.target, self.kind, self.at = target, kind, at
        self.sends.clear()
        self.interrupted = 0

    def disarm(self):
        """No surprise from here on; the counts of the last run stay."""
        self.target, self.kind, self.at = None, None, None

    def __call__(self, request, event_name, **kwargs):
        _, service, operation = event_name.split(".", 2)
        service = {"ec2": "ec2", "sts": "sts", "s3": "s3"}.get(service, service)
        with self.lock:
            mine = self.target in self.targets(service, operation, request)
            for target in self.targets(service, operation, request):
                self.sends[target] += 1
            count = self.sends[self.target]
        if not mine:
            return self.answered(service, operation, request, event_name, **kwargs)
        if self.kind == "refused":
            return answer(service, operation, *REFUSALS[service])
        if self.kind == "throttled":
            return answer(service, operation, *THROTTLES[service])
        if count == self.at:
            self.interrupted += 1
            press_ctrl_c(row_id(self.target))
        return self.answered(service, operation, request, event_name, **kwargs)

    def answered(self, service, operation, request, event_name, **kwargs):
        desk = self.desks.get(service)
        reply = desk(operation, request) if desk else None
        return reply if reply is not None else botocore_stubber(event_name=event_name, request=request, **kwargs)


HOOK = Hook()


@contextlib.contextmanager
def hooked_clients():
    """Every botocore client made meanwhile gets HOOK in place of moto's
    handler of its before-send event (moto acts on every request that
    handler sees, whatever answers first); the client's retry pauses take
    no time; and every session reads the service models through one loader,
    as one session does for all its clients (kt makes a session per assumed
    role, and reading the models anew is most of a run's time here)."""
    create = botocore.session.Session.create_client

    def create_client(self, *args, **kwargs):
        client = create(self, *args, **kwargs)
        client.meta.events.unregister("before-send", botocore_stubber)
        client.meta.events.register("before-send", HOOK)
        return client

    loaders = {}
    create_loader = botocore.session.create_loader

    def shared_loader(search_paths=None):
        if search_paths not in loaders:
            loaders[search_paths] = create_loader(search_paths)
        return loaders[search_paths]

    fast = types.SimpleNamespace(**{name: getattr(time, name) for name in dir(time) if not name.startswith("_")})
    fast.sleep = lambda seconds: None
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(botocore.session.Session, "create_client", create_client)
        patch.setattr(botocore.session, "create_loader", shared_loader)
        patch.setattr(botocore.endpoint, "time", fast)
        yield


def seed_sample_landscape():
    """The sample landscape, seeded in this process as seed_landscape.py
    seeds a moto server, moto's id generator first: the ids are those the
    sample input lists."""
    mock_random.seed(7)
    ids = {}
    for region, seed in (("us-east-1", seed_landscape.seed_us_east_1), ("us-west-2", seed_landscape.seed_us_west_2)):
        place = seed_landscape.Region.__new__(seed_landscape.Region)
        place.region, place.ids = region, ids
        place.ec2 = boto3.client("ec2", region_name=region, **seed_landscape.CREDENTIALS)
        seed(place)
    return ids


# ---------------------------------------------------------------- runs and states


def files(folder):
    """Every file under `folder` (hidden ones included): its bytes, and the
    inode and change time that show whether it was replaced."""
    found = {}
    for path in sorted(folder.rglob("*")):
        if path.is_file():
            stat = path.stat()
            found[str(path.relative_to(folder))] = (path.read_bytes(), (stat.st_ino, stat.st_mtime_ns))
    return found


def contents(found):
    return {name: data for name, (data, _) in found.items()}


def differing(now, then):
    """The names whose entries differ between two maps (files by name, or
    their bytes), sorted: what a failing row names."""
    return sorted(name for name in set(now) | set(then) if now.get(name) != then.get(name))


def tree(output):
    """Every file of an output folder but the run logs and the run lock (the
    lock is gone once a run ends): the shared module folder and every
    account folder."""
    return {name: found for name, found in files(output).items()
            if not name.startswith("log/") and name != ".kt-run.lock"}


def s3_client():
    return boto3.client("s3", region_name="us-east-1", aws_access_key_id="testing", aws_secret_access_key="testing")


BACKUP_LIST = ".kt-backup.json"


def store():
    """The store's objects by key as a download reads them, the stored run
    logs aside; None without the bucket. Under a folder whose backup left its
    list, the files it lists, each in the version it lists (by its SHA-256);
    elsewhere the latest objects."""
    s3 = s3_client()
    if BUCKET not in [b["Name"] for b in s3.list_buckets()["Buckets"]]:
        return None
    keys = [item["Key"] for page in s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET)
            for item in page.get("Contents", []) if not item["Key"].endswith(".log")]
    listed = {key[:-len(BACKUP_LIST)] for key in keys if key.endswith("/" + BACKUP_LIST)}
    objects = {}
    for key in keys:
        if not any(key.startswith(prefix) for prefix in listed):
            objects[key] = s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
    for prefix in listed:
        files = json.loads(s3.get_object(Bucket=BUCKET, Key=prefix + BACKUP_LIST)["Body"].read())["files"]
        for name, digest in files.items():
            objects[prefix + name] = stored_version(s3, prefix + name, digest)
    return objects


def stored_version(s3, key, digest):
    """The bytes of the version of `key` whose SHA-256 is `digest` (the
    latest first); None when the bucket keeps no such version."""
    versions = [item["VersionId"] for page in s3.get_paginator("list_object_versions").paginate(Bucket=BUCKET, Prefix=key)
                for item in page.get("Versions", []) if item["Key"] == key]
    for version in versions:
        data = s3.get_object(Bucket=BUCKET, Key=key, VersionId=version)["Body"].read()
        if hashlib.sha256(data).hexdigest() == digest:
            return data
    return None


def put_store(objects):
    """Makes the store read as `objects` (see store()): each stored anew as
    the latest object, what else it holds deleted (the run logs aside), and
    each backup list naming what it now holds."""
    s3 = s3_client()
    keys = [item["Key"] for page in s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET)
            for item in page.get("Contents", []) if not item["Key"].endswith(".log")]
    listed = {key[:-len(BACKUP_LIST)] for key in keys if key.endswith("/" + BACKUP_LIST)}
    for key in set(keys) - set(objects):
        if not key.endswith("/" + BACKUP_LIST):
            s3.delete_object(Bucket=BUCKET, Key=key)
    for key, data in objects.items():
        s3.put_object(Bucket=BUCKET, Key=key, Body=data)
    for prefix in listed:
        files = {key[len(prefix):]: hashlib.sha256(data).hexdigest() for key, data in objects.items()
                 if key.startswith(prefix)}
        body = json.dumps({"files": files}, indent=2, sort_keys=True) + "\n"
        s3.put_object(Bucket=BUCKET, Key=prefix + BACKUP_LIST, Body=body.encode())


def plant_other_account(output):
    """An account folder the input does not name, in the output folder and in
    the store: no run of this input may touch either."""
    other = output / OTHER_ACCOUNT
    (other / "tmp").mkdir(parents=True)
    (other / "aws-us-east-1-vpc-0a0b0c0d0e0f01234.tf").write_text('module "other" {}\n')
    (other / "tmp" / "discovery.yaml").write_text("account_id: '%s'\n" % OTHER_ACCOUNT)
    for path in other.rglob("*"):
        if path.is_file():
            s3_client().put_object(Bucket=BUCKET, Key="kt/%s/%s" % (OTHER_ACCOUNT, path.relative_to(other)),
                                   Body=path.read_bytes())


def drop_bucket():
    s3 = s3_client()
    versions = [(item["Key"], item["VersionId"])
                for page in s3.get_paginator("list_object_versions").paginate(Bucket=BUCKET)
                for item in page.get("Versions", []) + page.get("DeleteMarkers", [])]
    for key, version in versions:
        s3.delete_object(Bucket=BUCKET, Key=key, VersionId=version)
    s3.delete_bucket(Bucket=BUCKET)


def bucket_protected():
    s3 = s3_client()
    block = s3.get_public_access_block(Bucket=BUCKET)["PublicAccessBlockConfiguration"]
    return s3.get_bucket_versioning(Bucket=BUCKET).get("Status") == "Enabled" and all(block.values())


@contextlib.contextmanager
def _captured():
    """Standard output and error of an in-process run."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        yield types.SimpleNamespace(readouterr=lambda: types.SimpleNamespace(out=out.getvalue(), err=err.getvalue()))


def run_command(module, work, *options, argv=None):
    """Runs the command's main in this process, in `work`, as a new process
    would (with `argv` for its command line, else the input file and
    `options`); answers (status, console text, run log text)."""
    _reset_runmark()
    res = logging.getLogger("res")  # the per-VPC report logger of the last run
    for handler in list(res.handlers):
        res.removeHandler(handler)
        handler.close()
    old_cwd, old_argv = os.getcwd(), sys.argv
    os.chdir(work)
    sys.argv = [module.__name__] + (list(argv) if argv is not None else ["discovery.yaml"] + list(options))
    status = 0  # a main that returns ends the process with 0
    try:
        with _captured() as capture:
            try:
                module.main()
            except SystemExit as stop:
                status = stop.code
    finally:
        os.chdir(old_cwd)
        sys.argv = old_argv
    out = capture.readouterr()
    logs = sorted(work.rglob("kt.log"))
    return status, out.out + out.err, "".join(log.read_text() for log in logs)


@contextlib.contextmanager
def aws_world():
    """The seeded landscape in this process, the environment that reaches it
    and the hooked clients; yields the seeded ids."""
    with pytest.MonkeyPatch.context() as patch, mock_aws(), hooked_clients():
        for name, value in {"AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing",
                            "AWS_DEFAULT_REGION": "us-east-1", "AWS_CONFIG_FILE": os.devnull,
                            "AWS_SHARED_CREDENTIALS_FILE": os.devnull, "AWS_EC2_METADATA_DISABLED": "true"}.items():
            patch.setenv(name, value)
        for name in ("AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_RETRY_MODE", "AWS_MAX_ATTEMPTS", "AWS_ENDPOINT_URL",
                     "AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL_EC2", "AWS_ENDPOINT_URL_STS"):
            patch.delenv(name, raising=False)
        ids = seed_sample_landscape()
        # Ctrl-C is Python's KeyboardInterrupt here, however the worker was started.
        try:
            with ctrl_c_lands():
                yield ids
        finally:
            HOOK.desks.clear()


def forget_models():
    """moto keeps a reference to every model it makes (each object version a
    listing or a get hands out is a copy) until its mock ends, for its
    dashboard alone: under the one mock of a module, a worker would hold the
    copies of every row, several gigabytes by the end of the table."""
    reset_model_data()


@pytest.fixture(autouse=True)
def models_forgotten():
    yield
    forget_models()


def sample_text():
    """The sample input less the VPCs the discovery names with an ERROR line
    of their own: a clean run of it ends 0."""
    sample = yaml.safe_load((EXAMPLES / "discovery.yaml").read_text())
    for region in sample["account_info"][0]["regions"]:
        region["vpcs"] = [vpc for vpc in region["vpcs"] if vpc["vpc_id"] not in ERRED]
    return yaml.safe_dump(sample)


@pytest.fixture(scope="module")
def landscape(tmp_path_factory):
    """The seeded landscape, the environment that reaches it, the hooked
    clients, and the last good run: answers a namespace with the good run's
    folder (output/), its store and the sends of each operation in a clean
    run from no bucket and from the kept store."""
    with aws_world() as ids:
        sample = yaml.safe_load((EXAMPLES / "discovery.yaml").read_text())
        listed = {vpc["vpc_id"] for region in sample["account_info"][0]["regions"] for vpc in region["vpcs"]}
        assert listed <= set(ids.values())
        text = sample_text()

        good = tmp_path_factory.mktemp("good")
        (good / "discovery.yaml").write_text(text)
        state = types.SimpleNamespace(text=text)
        counts = {}
        for kind in ("made", "kept"):
            HOOK.arm(None, None)  # counts only
            with process_state_kept():
                status, out, _ = run_command(discovery, good, "--s3backup")
            assert status == 0, out
            counts[kind] = dict(HOOK.sends)
            if kind == "made":
                plant_other_account(good / "output")
        state.counts = counts
        state.folder = good / "output"
        state.store = store()
        assert state.store and bucket_protected()
        # What a clean run of each varied input leaves, from the good run's folder and store.
        state.clean = {"as before": (contents(tree(state.folder)), state.store)}
        for variant in VARIANTS:
            if variant == "as before":
                continue
            work = tmp_path_factory.mktemp("variant")
            shutil.copytree(state.folder, work / "output")
            (work / "discovery.yaml").write_text(varied(text, variant))
            with process_state_kept():
                status, out, _ = run_command(discovery, work, "--s3backup")
            assert status == 0, out
            state.clean[variant] = (contents(tree(work / "output")), store())
            assert state.clean[variant] != state.clean["as before"], variant
            put_store(state.store)
        yield state


def test_the_table_covers_every_operation_the_discovery_sends(landscape):
    sent = {target for kind in landscape.counts.values() for target in kind}
    assert sent == set(OPERATIONS) | {("sts", "AssumeRole", None)}
    assert set(landscape.counts["made"]) - set(landscape.counts["kept"]) == {("s3", n, None) for n in STORE_MADE}


def row_id(target):
    service, operation, role = target
    return service + "." + operation + (" (%s)" % role if role else "")


def discovery_rows():
    """Each operation with each surprise, each row with one setting changed
    in turn (every setting with KT_TABLES_FULL=1)."""
    rows = []
    for number, (target, surprise) in enumerate((t, s) for t in OPERATIONS for s in SURPRISES):
        names = list(VARIANTS) if FULL else [list(VARIANTS)[number % len(VARIANTS)]]
        rows += [pytest.param(target, surprise, variant, id="%s-%s-%s" % (row_id(target), surprise, variant))
                 for variant in names]
    return rows


@pytest.mark.parametrize("target, surprise, variant", discovery_rows())
def test_a_surprise_on_each_operation_keeps_the_last_good_run(landscape, tmp_path, target, surprise, variant):
    made = target[1] in STORE_MADE
    work = tmp_path / "row"
    shutil.copytree(landscape.folder, work / "output")
    shutil.rmtree(work / "output" / "log")
    (work / "discovery.yaml").write_text(varied(landscape.text, variant))
    output = work / "output"
    if made:
        drop_bucket()
    before_files, before_store = tree(output), store()

    counts = landscape.counts["made" if made else "kept"]
    at = {"Ctrl-C at the first send": 1, "Ctrl-C at the last send": counts[target]}.get(surprise)
    HOOK.arm(target, "Ctrl-C" if at else surprise, at)
    try:
        status, out, log = run_command(discovery, work, "--s3backup")
    finally:
        HOOK.disarm()
    try:
        # The surprise did meet the run, a Ctrl-C while its request was under way.
        assert HOOK.interrupted == (1 if at else 0) and HOOK.sends[target] >= 1, out
        assert late_ctrl_c() == [], out
        assert "Traceback" not in out + log, out
        assert status == (130 if at else 1), out
        after, stored_now = tree(output), store()
        folder, stored = landscape.clean[variant]
        if made:  # the bucket made anew holds only what this run stored
            stored = {key: data for key, data in stored.items() if not key.startswith("kt/%s/" % OTHER_ACCOUNT)}
        ended = differing(contents(after), folder) == [] and differing(stored_now or {}, stored) == []
        if ended and folder != contents(before_files):
            # The backup complete and the files in place (the stop came in
            # the clean-up after them): the run's end is the last good run.
            assert "- Upload " in log, out
        else:
            assert differing(contents(after), contents(before_files)) == [], out
            if "- Upload " not in log:
                # The account was not complete: nothing of it was replaced.
                assert differing(after, before_files) == [], out
            assert differing(stored_now or {}, before_store or {}) == [], out

        status, out, _ = run_command(discovery, work, "--s3backup")
        assert status == 0, out
        assert differing(contents(tree(output)), folder) == []
        assert differing(store(), stored) == []
        assert bucket_protected()
    finally:
        # The next row starts from the good run's store.
        if store() is None:
            s3_client().create_bucket(Bucket=BUCKET)
            s3_client().put_bucket_versioning(Bucket=BUCKET, VersioningConfiguration={"Status": "Enabled"})
            s3_client().put_public_access_block(Bucket=BUCKET, PublicAccessBlockConfiguration={
                name: True for name in ("BlockPublicAcls", "IgnorePublicAcls", "BlockPublicPolicy",
                                        "RestrictPublicBuckets")})
        put_store(landscape.store)


# ---------------------------------------------------------------- kt-planaid at each rename


class FileSteps:
    """An audit hook that counts the renames and removals under a folder and
    raises KeyboardInterrupt (Ctrl-C), or the file system's refusal, at the
    chosen one, before it happens. Audit hooks stay for the life of the
    process: unarmed, it does nothing."""

    folder, at, seen, error = None, None, 0, KeyboardInterrupt

    @classmethod
    def hook(cls, event, args):
        if cls.folder is None or event not in ("os.rename", "os.remove"):
            return
        if not os.path.abspath(os.fsdecode(args[0])).startswith(cls.folder):
            return
        cls.seen += 1
        if cls.seen == cls.at:
            if cls.error is not KeyboardInterrupt:
                raise PermissionError(13, "Permission denied", os.fsdecode(args[0]))
            press_ctrl_c(event)

    @classmethod
    @contextlib.contextmanager
    def armed(cls, folder, at=None, error=KeyboardInterrupt):
        cls.folder, cls.at, cls.seen, cls.error = str(folder), at, 0, error
        try:
            yield cls
        finally:
            cls.folder = None


sys.addaudithook(FileSteps.hook)


def names_by_vpc(folder):
    """The VPC files of the account folder, by VPC stem."""
    stems = collections.defaultdict(set)
    for path in folder.iterdir():
        if path.name.startswith("aws-"):
            stem = path.name.split(".", 1)[0]
            stems[stem].add(path.name[len(stem):])
    return dict(stems)


def planaid_run(work, *options):
    return run_command(planaid, work, *options)


# action: (the state it starts from, the actions that must each end it whole
# after a stop, with the state each ends in)
ACTIONS = {
    "--pre_destroy": ("good", {"--pre_destroy": "tagged", "--restore": "good"}),
    "--restore": ("tagged", {"--restore": "good"}),
    "--post_destroy": ("tagged", {"--post_destroy": "removed"}),
}


@pytest.fixture(scope="module")
def planaid_states(landscape, tmp_path_factory):
    """The account folder before and after each clean action."""
    states = {"good": files(landscape.folder / ACCOUNT)}
    work = tmp_path_factory.mktemp("planaid")
    shutil.copytree(landscape.folder, work / "output")
    (work / "discovery.yaml").write_text(landscape.text)
    steps = {}
    for action, state in (("--pre_destroy", "tagged"), ("--post_destroy", "removed")):
        with FileSteps.armed(work / "output" / ACCOUNT) as counted, process_state_kept():
            status, out, _ = planaid_run(work, action)
        assert status == 0, out
        steps[action] = counted.seen
        states[state] = files(work / "output" / ACCOUNT)
    steps["--restore"] = steps["--pre_destroy"]
    vpcs = [name for name in states["good"] if name.startswith("aws-") and name.endswith(".tf")]
    assert steps["--pre_destroy"] == steps["--post_destroy"] == 2 * len(vpcs) == 10
    return types.SimpleNamespace(states=states, steps=steps)


def place_state(landscape, work, found):
    shutil.copytree(landscape.folder, work / "output")
    account = work / "output" / ACCOUNT
    shutil.rmtree(account)
    for name, (data, _) in found.items():
        (account / name).parent.mkdir(parents=True, exist_ok=True)
        (account / name).write_bytes(data)
    (work / "discovery.yaml").write_text(landscape.text)
    return account


@pytest.mark.parametrize("action", list(ACTIONS))
def test_ctrl_c_at_each_rename_of_kt_planaid_is_finished_or_restored(landscape, planaid_states, tmp_path, action):
    start, follow_ups = ACTIONS[action]
    states = planaid_states.states
    for at in range(1, planaid_states.steps[action] + 1):
        for follow_up, end in follow_ups.items():
            work = tmp_path / ("%d%s" % (at, follow_up))
            account = place_state(landscape, work, states[start])
            with FileSteps.armed(account, at):
                status, out, log = planaid_run(work, action)
            assert status == 130, out
            assert "Traceback" not in out + log
            assert late_ctrl_c() == []

            status, out, _ = planaid_run(work, follow_up)
            assert status == 0, (at, follow_up, out)
            assert contents(files(account)) == contents(states[end]), (at, follow_up, out)
            whole = {stem: forms for stem, forms in names_by_vpc(account).items()
                     if len({form.endswith(".destroy") for form in forms}) > 1}
            assert whole == {}, (at, follow_up)
