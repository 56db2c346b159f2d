"""The AWS input read by its declared shape, proven by one generated table of
mistakes per command family: the discovery (a full run with --s3backup, so
that a run that should stop has a change to make) and kt-planaid's
--pre_destroy, --restore and --post_destroy (dry runs; --post_destroy's store
holds copies a real run deletes). For each key of the known-keys table each
mistake is planted, one at a time, in an otherwise good input that gives
every key: each shape the key does not take, null, an empty text, an empty
list, the name in another case, near spellings, the key at another place.

Each run must end without a traceback, and either stop with 1 before any
change, with a line naming the place, or end as the input meant would: one
text where a list belongs as the list of one, null and an empty list of an
optional list as the key left out. The planted input itself is run, and its
status, files, store, changing requests and lines (those naming the place
aside) must equal the meant input's run. A dry run, and a run that stops,
leave the folder and the store as they were before it, byte for byte.

Each row runs in the discovery and in one of kt-planaid's actions drawn with
a fixed seed; KT_TABLES_FULL=1 runs each row in all three. The commands run
in-process against one moto landscape for the whole module.
"""
import collections
import copy
import difflib
import hashlib
import json
import os
import pickle
import random
import shutil
import sys

import boto3
import botocore.loaders
import pytest
import yaml
from moto import mock_aws
from moto.core.model_instances import reset_model_data

import kt._discovery as discovery
import kt._planaid as planaid
import kt.aws
import kt.groundwork
from conftest import _reset_runmark, place_text
from test_aws_support import READ_PREFIXES, api_calls  # noqa: F401

REGION = "us-east-1"
ACCOUNT = "123456789012"
TABLE = kt.groundwork.Common.knownKeys()

# Every key of the table, with a good value: "{vpc}" and "{tgw}" stand for the
# landscape's ids.
TF_CLOUD = {"organization": "example"}
GOOD = {
    "label": "table",
    "cleanup": {},
    "terraform": {
        "terraform_output": "out",
        "quorvel_provider": "2.23.0",
        "module_name": "module_aws_brownfield_spoke_vpc",
        "module_source": "../module_aws_brownfield_spoke_vpc",
        "terraform_template": "generic_template",
        "tmp_folder_id": "YAML_ID",
        "enable_s3_backend": False,
        "tf_cloud": TF_CLOUD,
        "regenerate_common_tf": True,
    },
    "quorvel": {
        "controller_ip": "10.10.0.10",
        "controller_account": "ops",
        "ctrl_role_app": "quorvel-role-app",
        "ctrl_role_ec2": "quorvel-role-ec2",
        "gateway_role_app": "quorvel-role-app",
        "gateway_role_ec2": "quorvel-role-ec2",
        "tf_controller_access": {"mode": "ENV"},
    },
    "config": {
        "subnet_tags": [{"key": "migrated", "value": "yes"}],
        "route_table_tags": [{"key": "migrated", "value": "yes"}],
        "allow_vpc_cidrs": ["10.0.0.0/8"],
        "filter_tgw_attachment_subnet": False,
    },
    "alert": {
        "check_gateway_existence": False,
        "expect_vpc_prefixes": ["10.0.0.0/8"],
        "expect_dest_cidrs": ["203.0.113.0/24"],
    },
    "s3": {"name": "kt-table-store", "account": ACCOUNT, "region": REGION, "role_name": "kt-s3"},
    "account_info": [{
        "account_id": ACCOUNT,
        "role_name": "kt",
        "spoke_gw_size": "t3.small",
        "onboard_account": False,
        "tf_controller_access": {"mode": "ENV"},
        "tf_cloud": TF_CLOUD,
        "filter_cidrs": ["10.99.0.0/16"],
        "import_resources": True,
        "add_vpc_cidr": True,
        "enable_spoke_egress": False,
        "hpe": True,
        "max_hpe_performance": False,
        "regions": [{
            "region": REGION,
            "diy_tgw_id": "{tgw}",
            "vpcs": [{
                "vpc_id": "{vpc}",
                "qvl_cidr": "100.64.0.0/26",
                "gw_zones": ["a", "b"],
                "import_resources": True,
                "add_vpc_cidr": True,
                "enable_spoke_egress": False,
                "spoke_gw_name": "web-spoke",
                "transit_gw_name": "transit",
                "hpe": True,
                "max_hpe_performance": False,
                "domain": "prod",
            }],
        }],
    }],
}

# ---------------------------------------------------------------- the rows


def maps_of(node, value, path=()):
    """(path, known keys) of every map of the good input the table looks into."""
    yield path, node
    for key, entry in node.items():
        inner = entry.get("keys")
        if inner is None or key not in value:
            continue
        given = value[key]
        if isinstance(given, list):
            for i, item in enumerate(given):
                if isinstance(item, dict):
                    yield from maps_of(inner, item, path + (key, i))
        elif isinstance(given, dict):
            yield from maps_of(inner, given, path + (key,))


def get(data, path):
    for step in path:
        data = data[step]
    return data


MAPS = list(maps_of(TABLE, GOOD))
# Where a key is moved to: the next map of this round that does not read it
# (a VPC key goes to its region, a region key to its account, ... a section's
# key to the next section).
ROUND = [("account_info", 0, "regions", 0, "vpcs", 0), ("account_info", 0, "regions", 0), ("account_info", 0), (),
         ("terraform",), ("quorvel",), ("config",), ("alert",), ("s3",), ("config", "subnet_tags", 0),
         ("config", "route_table_tags", 0)]
KNOWN_AT = dict(MAPS)

TAKES = {  # the shapes of value a key of each shape takes
    "text": {"text"}, "number": {"number"}, "boolean": {"boolean"}, "texts": {"list"}, "tags": {"list"},
    "map": {"map"}, "maps": {"list"}, "maps_or_texts": {"list"},
    "any": {"text", "number", "boolean", "list", "map"},
}
ONE_OF_A_LIST = {"texts", "maps_or_texts"}  # one text is a list of one


def other_shapes(key, shape, good):
    """(mistake, value) for each shape of value the key does not take."""
    scalar = good if not isinstance(good, (list, dict)) else "plain"
    values = {"text": "plain", "number": 5, "boolean": True, "list": [scalar], "map": {"plain": "x"}}
    if shape in ONE_OF_A_LIST:
        first = good[0]
        values["text"] = first if isinstance(first, str) else first["vpc_id"]
    for kind, value in values.items():
        if kind not in TAKES[shape] or (kind == "text" and shape in ONE_OF_A_LIST):
            yield kind, value


def near_spellings(key, known):
    """Slips of the key's name that a reader makes: a plural dropped or added,
    two letters swapped, a list named for its ids (`vpc_ids`)."""
    plural = key[:-1] if key.endswith("s") else key + "s"
    swapped = key[0] + key[2] + key[1] + key[3:] if len(key) > 2 else key
    ids = key[:-1] + "_ids" if key.endswith("s") else key
    for spelling in (plural, swapped, ids):
        if spelling != key and spelling not in known:
            yield spelling


def rows():
    for path, known in MAPS:
        container = get(GOOD, path)
        for key, entry in known.items():
            assert key in container, "the good input gives every key: %s" % place_text(path + (key,))
            shape, good = entry["shape"], container[key]
            for kind, value in other_shapes(key, shape, good):
                yield path, key, "a " + kind, ("set", value)
            yield path, key, "null", ("set", None)
            yield path, key, "an empty text", ("set", "")
            yield path, key, "an empty list", ("set", [])
            yield path, key, "in upper case", ("rename", key.upper())
            for spelling in near_spellings(key, known):
                yield path, key, "spelt " + spelling, ("rename", spelling)
            at = ROUND.index(path) if path in ROUND else len(ROUND) - 1
            for target in ROUND[at + 1:] + ROUND[:at]:
                if key not in KNOWN_AT[target] and target[:len(path) + 1] != path + (key,):
                    yield path, key, "moved to " + (place_text(target) or "the top"), ("move", target)
                    break


ROWS = list(rows())
IDS = ["%s %s" % (place_text(path + (key,)), mistake) for path, key, mistake, _ in ROWS]


LISTS = ("texts", "tags", "maps", "maps_or_texts")
# An empty list is the key left out, but where the README gives it a meaning
# of its own: an empty expect_vpc_prefixes expects none, so that every VPC is
# alerted, as a prefix no VPC of the landscape lies in alerts each.
EMPTY_MEANS = {"expect_vpc_prefixes": ["255.255.255.255/32"]}


def planted(path, key, change, ids):
    """The good input with the row's mistake, the places a line may name, the
    input the row means and how the run must end: "stop" (status 1 before any
    change, a line naming the place), "as meant" (as the input meant ends),
    "stop or as meant", or "taken" (a value the key takes: no traceback)."""
    data = fill(copy.deepcopy(GOOD), ids)
    container = get(data, path)
    action, arg = change
    here = place_text(path + (key,))
    shape = KNOWN_AT[path][key]["shape"]
    if action == "set":
        value = container[key] = fill(copy.deepcopy(arg), ids)
        meant = copy.deepcopy(data)
        if value is None:  # null: the key not given (a line may name the map without it)
            del get(meant, path)[key]
            return data, [here, (place_text(path) + " ", "without " + key)], meant, "as meant"
        if value == [] and shape in LISTS:
            if key in EMPTY_MEANS:
                get(meant, path)[key] = EMPTY_MEANS[key]
            else:
                del get(meant, path)[key]
            return data, [here], meant, "stop or as meant"
        if isinstance(value, str) and shape in ONE_OF_A_LIST:
            get(meant, path)[key] = [value]
            return data, [here], meant, "as meant"
        if shape == "any" or (value == "" and shape == "text" and not KNOWN_AT[path][key]["no_empty_text"]):
            return data, [here], None, "taken"
        return data, [here], None, "stop"
    value = container.pop(key)
    if action == "rename":
        container[arg] = value
        return data, [place_text(path + (arg,)), here], None, "stop"
    get(data, arg)[key] = value
    return data, [place_text(arg + (key,)), here], None, "stop"


def fill(value, ids):
    if isinstance(value, str):
        return value.format(**ids) if "{" in value else value
    if isinstance(value, list):
        return [fill(v, ids) for v in value]
    if isinstance(value, dict):
        return {k: fill(v, ids) for k, v in value.items()}
    return value


# ---------------------------------------------------------------- the store

BUCKET = GOOD["s3"]["name"]


def etag(data):
    return '"%s"' % hashlib.md5(data).hexdigest()


def store_now():
    """{key: ETag} of the objects the store shows now (a plain upload's ETag
    is the digest of its bytes)."""
    s3 = boto3.client("s3", region_name=REGION)
    return {item["Key"]: item["ETag"] for page in s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET)
            for item in page.get("Contents", [])}


BACKUP_LIST = ".kt-backup.json"


def list_token(data):
    """A backup list as a comparison reads it: the entries of the files that
    count (it names the discovery's copy of its input too, which differs by run)."""
    files = json.loads(data).get("files", {})
    return "list " + json.dumps({k: v for k, v in files.items() if kept(k)}, sort_keys=True)


def token(key, data):
    return list_token(data) if key.endswith("/" + BACKUP_LIST) else etag(data)


def counted(tags):
    """{key: ETag} of the objects that count, a backup list by what it lists."""
    s3 = boto3.client("s3", region_name=REGION)
    return {key: list_token(s3.get_object(Bucket=BUCKET, Key=key)["Body"].read())
            if key.endswith("/" + BACKUP_LIST) else tag for key, tag in tags.items() if kept(key)}


def store_bytes():
    s3 = boto3.client("s3", region_name=REGION)
    return {key: s3.get_object(Bucket=BUCKET, Key=key)["Body"].read() for key in store_now()}


_STORE = {"now": None}  # what the store showed after the last run or set-up, when known


def store_put(objects):
    """The store holding exactly `objects` ({key: bytes}), every version of
    anything else gone; nothing is sent when it holds them already (the logs
    aside, which no comparison reads)."""
    wanted = {key: etag(data) for key, data in objects.items()}
    if _STORE["now"] is None:
        _STORE["now"] = store_now()
    if counted(_STORE["now"]) == {k: token(k, d) for k, d in objects.items() if kept(k)}:
        return
    s3 = boto3.client("s3", region_name=REGION)
    doomed = [{"Key": v["Key"], "VersionId": v["VersionId"]}
              for page in s3.get_paginator("list_object_versions").paginate(Bucket=BUCKET)
              for v in page.get("Versions", []) + page.get("DeleteMarkers", [])]
    for i in range(0, len(doomed), 1000):
        s3.delete_objects(Bucket=BUCKET, Delete={"Objects": doomed[i:i + 1000], "Quiet": True})
    for key, data in objects.items():
        s3.put_object(Bucket=BUCKET, Key=key, Body=data)
    _STORE["now"] = wanted


def kept(name):
    """Whether a file or stored object counts in a comparison: the run logs
    and the discovery's copy of its input differ by run."""
    return not name.endswith(".log") and "/log/" not in "/" + name and not name.endswith("discovery.yaml")


# ---------------------------------------------------------------- the runs


@pytest.fixture(autouse=True)
def models_forgotten():
    """moto keeps every model it makes until its mock ends (for its dashboard
    alone); under the table's one mock, the copies of every row would pile up."""
    yield
    reset_model_data()


@pytest.fixture(scope="module")
def landscape():
    """One moto landscape for the whole table: the VPC the input lists, one it
    does not, a transit gateway and the store's bucket."""
    env = {"AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing", "AWS_DEFAULT_REGION": REGION}
    with pytest.MonkeyPatch.context() as patch:
        # Every AWS session the commands open parses botocore's model files
        # anew; the rows open thousands, so each file is parsed once and
        # each session gets its own copy (the readers change what they get).
        loaded = {}
        load_file = botocore.loaders.JSONFileLoader.load_file

        def load_once(loader, file_path):
            if file_path not in loaded:
                loaded[file_path] = pickle.dumps(load_file(loader, file_path))
            return pickle.loads(loaded[file_path])

        patch.setattr(botocore.loaders.JSONFileLoader, "load_file", load_once)
        for name in ("AWS_ENDPOINT_URL", "AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN"):
            patch.delenv(name, raising=False)
        for name, value in env.items():
            patch.setenv(name, value)
        with mock_aws():
            ec2 = boto3.client("ec2", region_name=REGION)
            vpcs = {}
            for name, cidr in (("web", "10.1.0.0/16"), ("other", "10.2.0.0/16")):
                vpc = ec2.create_vpc(CidrBlock=cidr, TagSpecifications=[
                    {"ResourceType": "vpc", "Tags": [{"Key": "Name", "Value": name}]}])["Vpc"]["VpcId"]
                rtb = ec2.create_route_table(VpcId=vpc)["RouteTable"]["RouteTableId"]
                for i, zone in enumerate("ab"):
                    subnet = ec2.create_subnet(VpcId=vpc, CidrBlock=cidr.replace(".0.0/16", ".%d.0/24" % i),
                                               AvailabilityZone=REGION + zone)["Subnet"]["SubnetId"]
                    ec2.associate_route_table(RouteTableId=rtb, SubnetId=subnet)
                vpcs[name] = vpc
            tgw = ec2.create_transit_gateway()["TransitGateway"]["TransitGatewayId"]
            s3 = boto3.client("s3", region_name=REGION)
            s3.create_bucket(Bucket=GOOD["s3"]["name"])
            s3.put_bucket_versioning(Bucket=GOOD["s3"]["name"], VersioningConfiguration={"Status": "Enabled"})
            s3.put_public_access_block(Bucket=GOOD["s3"]["name"], PublicAccessBlockConfiguration={
                flag: True for flag in ("BlockPublicAcls", "IgnorePublicAcls", "BlockPublicPolicy",
                                        "RestrictPublicBuckets")})
            _STORE["now"] = None
            yield {"vpc": vpcs["web"], "other": vpcs["other"], "tgw": tgw}


def tree(top):
    """Every file under `top` but the run logs and the copy of the input the
    discovery keeps, with its bytes."""
    return {str(p.relative_to(top)): p.read_bytes() for p in sorted(top.rglob("*"))
            if p.is_file() and "log" not in p.relative_to(top).parts[:2] and p.name != "discovery.yaml"}


# What one run did: its status, console output (the working folder written
# WORK), changing requests, the error that escaped it, and the folder and the
# store at its end.
Run = collections.namedtuple("Run", "status output changing error files store")


def differ(one, other):
    return sorted(name for name in set(one) | set(other) if one.get(name) != other.get(name))


class Family:
    """One command: its command line, how its folder and the store are laid
    out before each run, and whether it is a dry run (which changes nothing,
    whatever the input)."""

    def __init__(self, module, argv, prepare, dry):
        self.module, self.argv, self.prepare, self.dry = module, argv, prepare, dry
        self.store = None  # {key: bytes} the store holds at the start of each run; set by prepare
        self.outcomes = {}  # input text -> the run of the input meant, per process

    def start(self, work):
        """Lays out `work` and the store as each run finds them; their state then."""
        work.mkdir()
        self.prepare(self, work)
        store_put(self.store)
        return tree(work / "out"), {key: token(key, data) for key, data in self.store.items() if kept(key)}

    def run(self, monkeypatch, capsys, api_calls, work, text):
        """The state before, and the Run of the command on `text` in `work`."""
        before = self.start(work)
        monkeypatch.chdir(work)
        with open("in.yaml", "w") as f:
            f.write(text)
        _reset_runmark()
        monkeypatch.setattr(kt.aws.Aws, "DryRun", False)
        monkeypatch.setattr(sys, "argv", self.argv + ["in.yaml"])
        capsys.readouterr()
        del api_calls[:]
        error = status = None
        try:
            self.module.main()
        except SystemExit as stop:
            status = stop.code
        except Exception as e:  # a traceback, for the assertion to name
            error = "%s: %s" % (type(e).__name__, e)
        changing = [c for c in api_calls if not c.startswith(READ_PREFIXES)]
        out = capsys.readouterr()
        monkeypatch.chdir(work.parent)
        _STORE["now"] = store = store_now()
        output = (out.out + out.err).replace(str(work), "WORK")
        return before, Run(status, output, changing, error, tree(work / "out"),
                           counted(store))

    def outcome(self, monkeypatch, capsys, api_calls, tmp_path, text):
        """The Run of the input meant, from the same start."""
        if text not in self.outcomes:
            _, done = self.run(monkeypatch, capsys, api_calls, tmp_path / ("meant-%d" % len(self.outcomes)), text)
            assert done.error is None and "Traceback" not in done.output, done.error or done.output
            self.outcomes[text] = done
        return self.outcomes[text]


def discovery_start(ids):
    """A good run with --s3backup left the folder and the store: each row
    starts from a copy of them."""
    start = {}

    def prepare(family, work):
        if not start:
            start["out"] = work.parent / "start"
            start["out"].mkdir()
            cwd, argv = os.getcwd(), sys.argv
            os.chdir(start["out"])
            try:
                with open("in.yaml", "w") as f:
                    f.write(yaml.safe_dump(fill(copy.deepcopy(GOOD), ids)))
                store_put({})
                sys.argv = ["kt-discovery", "--s3backup", "in.yaml"]
                with pytest.raises(SystemExit) as stop:
                    discovery.main()
                assert stop.value.code == 0
                _reset_runmark()
            finally:
                os.chdir(cwd)
                sys.argv = argv
            family.store = store_bytes()
            _STORE["now"] = None
            assert any(key.endswith(".tf") for key in family.store), sorted(family.store)
        shutil.copytree(start["out"] / "out", work / "out")
    return prepare


LIVE = ("tf", "auto.tfvars")


def planaid_start(ids, endings):
    """The account folder as the discovery and kt-planaid left it: the files of
    the listed VPC and of one the input does not list, each ending in one of
    `endings`; the store holds their last backup (the files' untagged names),
    which a --post_destroy deletes."""
    def prepare(family, work):
        account = work / "out" / ACCOUNT
        account.mkdir(parents=True)
        backup = {}
        for vpc in (ids["vpc"], ids["other"]):
            stem = "aws-%s-%s" % (REGION, vpc)
            texts = {"tf": 'module "vpc" {\n  cutover = false\n}\n', "auto.tfvars": 'route_tables = {"%s" = {}}\n' % vpc}
            for (kind, text), ending in zip(texts.items(), endings):
                (account / ("%s.%s" % (stem, ending))).write_text(text)
                backup["kt/%s/%s.%s" % (ACCOUNT, stem, kind)] = text.encode()
        (account / "main.tf").write_text("")
        backup["kt/%s/main.tf" % ACCOUNT] = b""
        family.store = backup
    return prepare


TAGGED = ("tf.destroy", "auto.tfvars.destroy")
FAMILIES = {  # the command line (the input file last), the start, whether a dry run
    "discovery": lambda ids: Family(discovery, ["kt-discovery", "--s3backup"], discovery_start(ids), False),
    "kt-planaid --pre_destroy": lambda ids: Family(planaid, ["kt-planaid", "--pre_destroy", "--dry_run"],
                                                   planaid_start(ids, LIVE), True),
    "kt-planaid --restore": lambda ids: Family(planaid, ["kt-planaid", "--restore", "--dry_run"],
                                               planaid_start(ids, TAGGED), True),
    "kt-planaid --post_destroy": lambda ids: Family(planaid, ["kt-planaid", "--post_destroy", "--dry_run"],
                                                    planaid_start(ids, TAGGED), True),
}
_FAMILY = {}


# Each row runs in the discovery and in one of kt-planaid's actions, drawn
# with a fixed seed (the three read the input alike; each acts on it its own
# way); KT_TABLES_FULL=1 runs each row in every action.
FULL = os.environ.get("KT_TABLES_FULL") == "1"
SEED = 53


def cases():
    """The rows by family (a family's rows share the store's start)."""
    actions = [name for name in FAMILIES if name != "discovery"]
    for name in FAMILIES:
        for row, row_id in zip(ROWS, IDS):
            if name == "discovery" or FULL or random.Random("%s:%d" % (row_id, SEED)).choice(actions) == name:
                yield pytest.param(name, *row, id="%s-%s" % (name, row_id))


@pytest.fixture
def family(request, landscape):
    name = request.param
    if name not in _FAMILY:
        _FAMILY[name] = FAMILIES[name](landscape)
    return _FAMILY[name]


def naming_line(output, places):
    """The lines of `output` that name one of the places (a text, or texts
    that must all be in the line)."""
    def names(line, place):
        return place in line if isinstance(place, str) else all(part in line for part in place)
    return [line for line in output.splitlines() if any(names(line, place) for place in places)]


def told(output, places):
    """The lines of `output` but those naming the row's place (a value taken
    as meant may be named)."""
    named = set(naming_line(output, places))
    return [line for line in output.splitlines() if line not in named]


@pytest.mark.parametrize("family, path, key, mistake, change", list(cases()), indirect=["family"])
def test_each_mistake_in_each_key(family, landscape, tmp_path, monkeypatch, capsys, api_calls, path, key, mistake,
                                  change):
    data, places, meant, end = planted(path, key, change, landscape)
    (files, store), got = family.run(monkeypatch, capsys, api_calls, tmp_path / "row", yaml.safe_dump(data))
    assert got.error is None and "Traceback" not in got.output, got.error or got.output
    if family.dry or got.status == 1:
        # A dry run, and a run that stops, leave the folder and the store as they were.
        assert (got.changing, differ(got.files, files), differ(got.store, store)) == ([], [], []), got.output
    if end == "taken":
        return
    if got.status == 1:
        lines = naming_line(got.output, places)
        assert lines, "status 1 without a line naming %s:\n%s" % (places[0], got.output)
        if change[0] == "set":
            assert any(word in line for line in lines for word in ("got", ", not ", "read as")), lines
    if end == "stop":
        assert got.status == 1, "status %s: not stopped\n%s" % (got.status, got.output)
        return
    if end == "stop or as meant" and got.status == 1:
        return
    # Taken as meant: this input's own run ends as the meant input's does.
    meant_run = family.outcome(monkeypatch, capsys, api_calls, tmp_path, yaml.safe_dump(meant))
    lines, meant_lines = told(got.output, places), told(meant_run.output, places)
    assert (got.status, differ(got.files, meant_run.files), differ(got.store, meant_run.store), got.changing,
            lines) == (meant_run.status, [], [], meant_run.changing, meant_lines), (
        "ran otherwise than the input meant (status %s there); its lines against the meant run's:\n%s" % (
            meant_run.status, "\n".join(difflib.unified_diff(meant_lines, lines, "meant", "planted", lineterm=""))))


def test_the_table_plants_a_mistake_in_every_key_the_good_input_holds():
    """Guards the rows above: a description that is not the discovery's
    (none, or a part of it) would leave keys of the good input without rows,
    and the table would pass with nothing tried."""
    assert len(MAPS) > 1
    for path, known in MAPS:
        assert set(get(GOOD, path)) <= set(known), (place_text(path), sorted(set(get(GOOD, path)) - set(known)))
