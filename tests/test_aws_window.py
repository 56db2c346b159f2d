"""The surprise table beyond the discovery: every other AWS command, every
file form the discovery writes, names taken from AWS and two runs at once.

Commands and their operations. Each command runs once clean from its start
state (the last good run's folder and store, the tagged folder, a stale
account folder for the download, the seeded routes and endpoint); what it
sent (each AWS operation, by role for AssumeRole) and the renames and
removals it made are the rows, each met by the surprises that fit it:
refused, throttled past the client's retries, Ctrl-C at the first and the
last send; a file step refused by the file system (and, for the download,
Ctrl-C at it: kt-planaid's own renames meet Ctrl-C in the table beside this
one). At every end: no traceback; status 130 for Ctrl-C and never 0 for a
refusal; what the command may touch (the whole output folder, the store,
the routes, the endpoint, the quota requests), unit by unit, as the run
found it or as the clean run leaves it, where a unit is a VPC's files, a
VPC's stored copies, a route, an endpoint or a request, and for the
commands that put a whole folder in place (the download) the whole folder;
then the same command run again ends 0 with the clean run's end.

File forms: the discovery's files in each form (`.auto.tfvars`,
`.auto.tfvars.json` with --tfvars_json, `terraform.auto.tfvars` with
tf_cloud) go through each kt-planaid action and through the store: a
backup in one form after a backup in another, then a download into a fresh
folder, gives exactly the last backup's account folder.

Names taken from AWS: a VPC's Name tag made equal to another's, to the
name another VPC's spoke_gw_name gives, longer than the gateway name limit,
with a blank or a newline. A run ends 0 only when the gateway names it
writes are unique and fit the limit and the form of a given name; else it
changes nothing of the last good run.

Two runs at once into one output folder: the second started (as its own
process, against a moto server on 127.0.0.1 over the same landscape) while
the first is between its checks and its first change. The second names the
first and ends 1 with nothing changed; the first ends as it would alone.
"""
import itertools
import os
import re
import shutil
import subprocess
import sys
import types

import boto3
import pytest
import yaml
from moto.server import ThreadedMotoServer

import test_aws_surprises as kit
from conftest import process_state_kept
from fakes.awsserver import QuotaDesk
from hooked_clients import late_ctrl_c
from test_aws_surprises import ACCOUNT, ACCOUNT_ROLE, HOOK, FileSteps, contents, store, tree

import kt._discovery as discovery  # noqa: E402
import kt._limits_admin as limits_admin  # noqa: E402
import kt._planaid as planaid  # noqa: E402
import kt._portal_hop as portal_hop  # noqa: E402
import kt._purge_hop as purge_hop  # noqa: E402

ROOT = kit.ROOT
REGION = "us-east-1"
ROLE_ARN = "arn:aws:iam::%s:role/%s" % (ACCOUNT, ACCOUNT_ROLE)
PURGED = "0.0.0.0/0,10.8.0.0/16"
GW_NAME_LIMIT = 50


def ec2():
    return boto3.client("ec2", region_name=REGION, aws_access_key_id="testing", aws_secret_access_key="testing")


def seed_hop_vpc():
    """A VPC of its own for the route and endpoint commands (the discovery's
    input does not list it): two route tables, routes to an internet gateway
    in both, an S3 gateway endpoint on the first."""
    client = ec2()
    vpc = client.create_vpc(CidrBlock="10.77.0.0/16")["Vpc"]["VpcId"]
    igw = client.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
    client.attach_internet_gateway(InternetGatewayId=igw, VpcId=vpc)
    tables = [client.create_route_table(VpcId=vpc)["RouteTable"]["RouteTableId"] for _ in range(2)]
    routes = [(tables[0], "0.0.0.0/0"), (tables[1], "0.0.0.0/0"), (tables[1], "10.8.0.0/16"),
              (tables[1], "10.9.0.0/16")]
    for table, dest in routes:
        client.create_route(RouteTableId=table, DestinationCidrBlock=dest, GatewayId=igw)
    endpoint = client.create_vpc_endpoint(VpcId=vpc, ServiceName="com.amazonaws.%s.s3" % REGION,
                                          RouteTableIds=[tables[0]])["VpcEndpoint"]["VpcEndpointId"]
    return types.SimpleNamespace(vpc=vpc, igw=igw, tables=tables, routes=routes, endpoint=endpoint)


# ---------------------------------------------------------------- states


def stem_of(name):
    """The unit a file or stored copy belongs to: its VPC ("aws-<region>-<vpc>"),
    else the folder it is in."""
    base = name.rsplit("/", 1)[-1]
    if base.startswith("aws-"):
        return base.split(".", 1)[0]
    return name.rsplit("/", 1)[0] if "/" in name else "."


def folder_entries(output):
    """The output folder (the run logs aside) and the store, file by file."""
    found = {"file " + name: data for name, data in contents(tree(output)).items()}
    found.update({"stored " + key: data for key, data in (store() or {}).items()})
    return found


def whole_folder(output):
    """The output folder and the store as one unit each: a stop keeps both whole."""
    return {"folder": contents(tree(output)), "store": store()}


def routes_of(hop):
    client = ec2()
    found = {}
    for table in hop.tables:
        for route in client.describe_route_tables(RouteTableIds=[table])["RouteTables"][0]["Routes"]:
            found["route %s %s" % (table, route.get("DestinationCidrBlock"))] = route.get("GatewayId")
    return found


def endpoint_tables(hop):
    found = ec2().describe_vpc_endpoints(VpcEndpointIds=[hop.endpoint])["VpcEndpoints"][0]["RouteTableIds"]
    return {"endpoint": sorted(found)}


# ---------------------------------------------------------------- the commands


def place(world, work, folder_state, store_state=None):
    """`work` holding the input and an output folder with `folder_state`
    (files by name, the run logs aside); the store holding `store_state`
    (the good run's store when not given)."""
    output = work / "output"
    for name, data in folder_state.items():
        (output / name).parent.mkdir(parents=True, exist_ok=True)
        (output / name).write_bytes(data)
    (work / "discovery.yaml").write_text(world.text)
    kit.put_store(world.store if store_state is None else store_state)
    return output


class Command:
    """One command of the table: its command line, the start it runs from,
    the state it may touch (by unit) and what it touches in the file
    system."""

    def __init__(self, module, argv, start, state, whole=False, repeatable=True):
        self.module, self.argv, self.start, self.state = module, argv, start, state
        # whole: a stop keeps the whole state as found; else each entry of
        # it (a file, a stored copy, a route) is as found or as the clean run
        # leaves it. repeatable: run again at its end, the command changes
        # nothing (filing a quota request files another).
        self.whole, self.repeatable = whole, repeatable

    def run(self, world, work):
        with process_state_kept():  # as a process of its own
            return kit.run_command(self.module, work, argv=self.argv)


def commands(world):
    hop = world.hop
    good = world.good_tree
    return {
        "kt-planaid --s3download": Command(
            planaid, ["discovery.yaml", "--s3download"],
            # A stale account folder (a gateway size the store no longer holds).
            lambda work: place(world, work, world.stale_tree), lambda work: whole_folder(work / "output"),
            whole=True),
        "kt-planaid --pre_destroy": Command(
            planaid, ["discovery.yaml", "--pre_destroy"],
            lambda work: place(world, work, good), lambda work: folder_entries(work / "output")),
        "kt-planaid --restore": Command(
            planaid, ["discovery.yaml", "--restore"],
            lambda work: place(world, work, world.tagged_tree), lambda work: folder_entries(work / "output")),
        "kt-planaid --post_destroy": Command(
            planaid, ["discovery.yaml", "--post_destroy"],
            lambda work: place(world, work, world.tagged_tree), lambda work: folder_entries(work / "output")),
        "kt-purge-hop": Command(
            purge_hop, [ACCOUNT, ACCOUNT_ROLE, REGION, hop.vpc, PURGED],
            lambda work: reseed_routes(hop), lambda work: routes_of(hop)),
        "kt-portal-hop": Command(
            portal_hop, [REGION, ROLE_ARN, hop.endpoint, hop.tables[1]],
            lambda work: reset_endpoint(hop), lambda work: endpoint_tables(hop)),
        "kt-limits-admin --req_quota": Command(
            limits_admin, [ACCOUNT, REGION, ACCOUNT_ROLE, "eip", "--req_quota", "10"],
            lambda work: world.desk.filed.clear(), lambda work: {"requests": len(world.desk.filed)},
            repeatable=False),
    }


def reseed_routes(hop):
    client = ec2()
    present = routes_of(hop)
    for table, dest in hop.routes:
        if present.get("route %s %s" % (table, dest)) is None:
            client.create_route(RouteTableId=table, DestinationCidrBlock=dest, GatewayId=hop.igw)


def reset_endpoint(hop):
    if hop.tables[1] in endpoint_tables(hop)["endpoint"]:
        ec2().modify_vpc_endpoint(VpcEndpointId=hop.endpoint, RemoveRouteTableIds=[hop.tables[1]])


@pytest.fixture(autouse=True)
def models_forgotten():
    yield
    kit.forget_models()


COMMANDS = ["kt-planaid --s3download", "kt-planaid --pre_destroy", "kt-planaid --restore",
            "kt-planaid --post_destroy", "kt-purge-hop", "kt-portal-hop", "kt-limits-admin --req_quota"]


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """The seeded landscape with a VPC for the route commands, the quota
    desk, the last good run (--s3backup) with another account's folder and
    stored copies beside it, and each command's clean run: its start and end
    state and what it sent."""
    with kit.aws_world():
        state = types.SimpleNamespace(text=kit.sample_text(), hop=seed_hop_vpc(), desk=QuotaDesk())
        HOOK.desks["service-quotas"] = state.desk
        good = tmp_path_factory.mktemp("good")
        (good / "discovery.yaml").write_text(state.text)
        with process_state_kept():
            status, out, _ = kit.run_command(discovery, good, "--s3backup")
        assert status == 0, out
        kit.plant_other_account(good / "output")
        state.good, state.store = good, store()
        state.good_tree = contents(tree(good / "output"))

        def clean(name, module, argv, text=None):
            work = tmp_path_factory.mktemp(name)
            shutil.copytree(good / "output", work / "output")
            (work / "discovery.yaml").write_text(text or state.text)
            with process_state_kept():
                status, out, _ = kit.run_command(module, work, argv=argv)
            assert status == 0, out
            found = contents(tree(work / "output"))
            kit.put_store(state.store)
            return found

        state.tagged_tree = clean("tagged", planaid, ["discovery.yaml", "--pre_destroy"])
        state.stale_tree = clean("stale", discovery, ["discovery.yaml"], kit.varied(state.text, "the gateway size"))
        assert state.stale_tree != state.good_tree

        state.commands = commands(state)
        state.runs = {}
        for name in COMMANDS:
            command = state.commands[name]
            work = tmp_path_factory.mktemp("clean")
            command.start(work)
            start = command.state(work)
            HOOK.arm(None, None)  # counts only
            with FileSteps.armed(work) as steps, process_state_kept():
                status, out, _ = command.run(state, work)
            assert status == 0, (name, out)
            sends = dict(HOOK.sends)  # before the state is read: that reads AWS too
            end = command.state(work)
            again = None
            if command.repeatable:
                status, out, _ = command.run(state, work)
                assert status == 0, (name, out)
                again = command.state(work)
            state.runs[name] = types.SimpleNamespace(start=start, end=end, sends=sends, steps=steps.seen)
            assert end != start, name
            assert again in (None, end), name  # run again at its end, the command changes nothing
        kit.put_store(state.store)
        yield state


# The operations each command sends in a clean run, AssumeRole by its role.
SENDS = {
    "kt-planaid --s3download": {("sts", "AssumeRole", kit.STORE_ROLE), ("s3", "GetObject", None)},
    "kt-planaid --pre_destroy": set(),
    "kt-planaid --restore": set(),
    "kt-planaid --post_destroy": {("sts", "AssumeRole", kit.STORE_ROLE), ("s3", "ListObjectsV2", None),
                                  ("s3", "GetObject", None), ("s3", "DeleteObject", None), ("s3", "PutObject", None)},
    "kt-purge-hop": {("sts", "AssumeRole", ACCOUNT_ROLE), ("ec2", "DescribeVpcs", None),
                     ("ec2", "DescribeRouteTables", None), ("ec2", "DeleteRoute", None)},
    "kt-portal-hop": {("sts", "AssumeRole", ACCOUNT_ROLE), ("ec2", "ModifyVpcEndpoint", None)},
    "kt-limits-admin --req_quota": {("sts", "AssumeRole", ACCOUNT_ROLE), ("service-quotas", "GetServiceQuota", None),
                                    ("service-quotas", "RequestServiceQuotaIncrease", None)},
}
# The file steps of each command's clean run (renames and removals in its
# folder): the download's put its staged files in place.
STEPS = {"kt-planaid --s3download": 14, "kt-planaid --pre_destroy": 10, "kt-planaid --restore": 10,
         "kt-planaid --post_destroy": 10, "kt-purge-hop": 0, "kt-portal-hop": 0, "kt-limits-admin --req_quota": 0}
# kt-planaid's own renames and removals meet Ctrl-C in the table beside this one.
STEP_SURPRISES = {"kt-planaid --s3download": ["refused", "Ctrl-C"]}


def test_the_table_covers_what_each_command_sends(world):
    for name, run in world.runs.items():
        # An AssumeRole counts once as the operation and once by its role: its rows are the role's.
        roles = {("sts", "AssumeRole", None)} if any(op == "AssumeRole" for _, op, _ in SENDS[name]) else set()
        assert set(run.sends) == SENDS[name] | roles, name
        assert run.steps == STEPS[name], name


def command_rows():
    """Each operation of each command with each surprise; each file step
    refused (and Ctrl-C where no other table walks it). The download's many
    file steps are taken every fourth and the last, all with
    KT_TABLES_FULL=1."""
    rows = []
    for name in COMMANDS:
        for target in sorted(SENDS[name], key=str):
            for surprise in ["refused", "throttled", "Ctrl-C at the first send", "Ctrl-C at the last send"]:
                rows.append(pytest.param(name, target, surprise, id="%s-%s-%s" % (name, kit.row_id(target), surprise)))
        steps = range(1, STEPS[name] + 1)
        if STEPS[name] > 10 and not kit.FULL:
            steps = sorted(set(steps[::4]) | {STEPS[name]})
        for at in steps:
            for surprise in STEP_SURPRISES.get(name, ["refused"]):
                rows.append(pytest.param(name, ("file", "step", at), surprise,
                                         id="%s-file step %d-%s" % (name, at, surprise)))
    return rows


def settled(command, work, start, end):
    """Asserts the command's state is as the run found it or as the clean
    run leaves it: as a whole for a command that puts a whole folder in
    place, else entry by entry."""
    now = command.state(work)
    if command.whole:
        # As found, or the clean run's end reached (the stop came after the
        # last file was put in place): a staging folder left then is for the
        # follow-up to clear.
        now = dict(now, folder={name: data for name, data in now["folder"].items() if "/.kt-staged/" not in name})
        assert kit.differing(now, start) == [] or kit.differing(now, end) == []
        return
    astray = [entry for entry in set(now) | set(start) | set(end) if now.get(entry) not in (start.get(entry), end.get(entry))]
    assert sorted(astray) == []


@pytest.mark.parametrize("name, target, surprise", command_rows())
def test_a_surprise_on_each_step_of_each_command(world, tmp_path, name, target, surprise):
    command, clean = world.commands[name], world.runs[name]
    work = tmp_path / "row"
    work.mkdir()
    command.start(work)
    start = command.state(work)
    assert start == clean.start
    file_step = target[0] == "file"
    if not file_step and target not in clean.sends:
        pytest.fail("the clean run did not send %s" % (target,))
    at = {"Ctrl-C at the first send": 1, "Ctrl-C at the last send": clean.sends.get(target),
          "Ctrl-C": file_step and target[2]}.get(surprise)
    try:
        if file_step:
            HOOK.arm(None, None)
            error = KeyboardInterrupt if at else PermissionError
            with FileSteps.armed(work, target[2], error=error) as steps:
                status, out, log = command.run(world, work)
            assert steps.seen >= target[2], out
            assert late_ctrl_c() == [], out
        else:
            HOOK.arm(target, "Ctrl-C" if at else surprise, at)
            try:
                status, out, log = command.run(world, work)
            finally:
                HOOK.disarm()
            assert HOOK.interrupted == (1 if at else 0) and HOOK.sends[target] >= 1, out
            assert late_ctrl_c() == [], out
        assert "Traceback" not in out + log, out
        if status == 0 and not at:
            # Refused where the command can do without (a look-up beside
            # its request): its work is done.
            assert kit.differing(command.state(work), clean.end) == [], out
        else:
            assert status == 130 if at else status not in (0, 130), (status, out)
            settled(command, work, start, clean.end)
        if status == 0 and not command.repeatable:
            return

        HOOK.arm(None, None)
        status, out, log = command.run(world, work)
        assert "Traceback" not in out + log, out
        assert status == 0, out
        assert kit.differing(command.state(work), clean.end) == []
    finally:
        HOOK.disarm()
        kit.put_store(world.store)


# ---------------------------------------------------------------- every file form


FORMS = {
    "auto.tfvars": ((), None),
    "auto.tfvars.json": (("--tfvars_json",), None),
    "tf_cloud": ((), {"organization": "example"}),
}


def form_input(text, form):
    data = yaml.safe_load(text)
    data["terraform"]["tf_cloud"] = FORMS[form][1]
    return yaml.safe_dump(data)


def form_rows():
    """Each form written over another and backed up after it: the forms in
    turn, every ordered pair with KT_TABLES_FULL=1."""
    names = list(FORMS)
    pairs = (itertools.permutations(names, 2) if kit.FULL
             else [(names[i], names[(i + 1) % len(names)]) for i in range(len(names))])
    return [pytest.param(first, then, id="%s then %s" % (first, then)) for first, then in pairs]


def account_files(output):
    return {name: data for name, data in contents(tree(output)).items() if name.startswith(ACCOUNT + "/")}


@pytest.mark.parametrize("first, then", form_rows())
def test_every_file_form_through_each_action_and_the_store(world, tmp_path, first, then):
    work = tmp_path / "form"
    output = place(world, work, world.good_tree)
    try:
        for form in (first, then):
            (work / "discovery.yaml").write_text(form_input(world.text, form))
            with process_state_kept():
                status, out, _ = kit.run_command(discovery, work, "--s3backup", *FORMS[form][0])
            assert status == 0, out
        written = account_files(output)
        vpc_files = sorted(name for name in written if name.rsplit("/", 1)[1].startswith("aws-"))

        # The store gives exactly the last backup's account folder.
        fresh = tmp_path / "fresh"
        fresh.mkdir()
        (fresh / "discovery.yaml").write_text((work / "discovery.yaml").read_text())
        with process_state_kept():
            status, out, _ = kit.run_command(planaid, fresh, "--s3download")
        assert status == 0, out
        assert kit.differing(account_files(fresh / "output"), written) == []

        # --pre_destroy leaves no VPC file live; --restore gives the folder back.
        with process_state_kept():
            status, out, _ = kit.run_command(planaid, work, "--pre_destroy")
        assert status == 0, out
        live = [name for name in account_files(output) if name.rsplit("/", 1)[1].startswith("aws-")
                and not name.endswith(".destroy")]
        assert live == [], out
        with process_state_kept():
            status, out, _ = kit.run_command(planaid, work, "--restore")
        assert status == 0, out
        assert kit.differing(account_files(output), written) == []

        # --post_destroy after --pre_destroy leaves no file of the VPCs, in the folder or the store.
        for action in ("--pre_destroy", "--post_destroy"):
            with process_state_kept():
                status, out, _ = kit.run_command(planaid, work, action)
            assert status == 0, out
        left = [name for name in list(account_files(output)) + list(store())
                if name.rsplit("/", 1)[1].startswith("aws-") and ACCOUNT in name]
        assert left == [], out
        assert vpc_files
    finally:
        kit.put_store(world.store)


# ---------------------------------------------------------------- names taken from AWS

WEB, APP = "vpc-e6ec780f3bccdd6db", "vpc-c79cc131485a57fe2"  # Name tags web-prod, app-prod


def given_name(text):
    data = yaml.safe_load(text)
    for vpc in data["account_info"][0]["regions"][0]["vpcs"]:
        if vpc["vpc_id"] == APP:
            vpc["spoke_gw_name"] = "web-prod-spoke"
    return yaml.safe_dump(data)


# row: (the Name tags set, by VPC; the input edited)
NAMES = {
    "equal Name tags in two VPCs": ({APP: "web-prod"}, None),
    "a Name tag giving another VPC's spoke_gw_name": ({}, given_name),
    "a Name tag longer than the gateway name limit": ({WEB: "w" * 60}, None),
    "a Name tag with a blank": ({WEB: "web prod"}, None),
    "a Name tag with a newline": ({WEB: "web\nprod"}, None),
}


def gateway_names(output):
    found = []
    for path in sorted((output / ACCOUNT).glob("aws-*.tf")):
        for quoted in re.findall(r'^\s*gw_name\s*=\s*("(?:[^"\\]|\\.)*")', path.read_text(), re.M):
            found.append(yaml.safe_load(quoted))
    return found


def name_tags(tags):
    client = ec2()
    for vpc, name in tags.items():
        client.create_tags(Resources=[vpc], Tags=[{"Key": "Name", "Value": name}])


@pytest.mark.parametrize("row", list(NAMES))
def test_names_taken_from_aws_are_checked_as_given_ones(world, tmp_path, row):
    tags, edit = NAMES[row]
    work = tmp_path / "names"
    output = place(world, work, world.good_tree)
    if edit:
        (work / "discovery.yaml").write_text(edit(world.text))
    before = ec2().describe_vpcs(VpcIds=list(tags) or [WEB])["Vpcs"]
    name_tags(tags)
    try:
        status, out, log = discovery_run(work)
        assert "Traceback" not in out + log, out
        if status == 0:
            names = gateway_names(output)
            assert len(names) == len(set(names)) == 5, names
            assert [name for name in names if len(name) > GW_NAME_LIMIT or re.search(r"\s", name)] == []
        else:
            # The VPC of the name is left out with an ERROR: every VPC's
            # files are the last good run's (the one left out keeps its own).
            assert status not in (0, 130), out
            vpc_files = {name: data for name, data in contents(tree(output)).items() if "/aws-" in name}
            good = {name: data for name, data in world.good_tree.items() if "/aws-" in name}
            assert kit.differing(vpc_files, good) == [], out
            assert kit.differing(store(), world.store) == []
    finally:
        name_tags({vpc["VpcId"]: next(t["Value"] for t in vpc["Tags"] if t["Key"] == "Name") for vpc in before})
    # The follow-up: the tag (or the input) mended, the run ends 0 with the good run's folder.
    (work / "discovery.yaml").write_text(world.text)
    status, out, _ = discovery_run(work, "--s3backup")
    assert status == 0, out
    assert kit.differing(contents(tree(output)), world.good_tree) == []


def discovery_run(work, *options):
    with process_state_kept():
        return kit.run_command(discovery, work, *options)


# ---------------------------------------------------------------- two runs at once


class FirstChange:
    """An audit hook that runs `then` once, at the first change the run
    makes in the output folder (a file opened for writing, a folder made, a
    rename or removal), its run logs and run lock aside: the moment between
    its checks and its first change."""

    WRITES = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND
    output, then = None, None

    @classmethod
    def hook(cls, event, args):
        if cls.output is None or not args:
            return
        if event == "open":
            mode, flags = args[1], args[2]
            if not (isinstance(mode, str) and set(mode) & set("wax+") or isinstance(flags, int) and flags & cls.WRITES):
                return
        elif event not in ("os.mkdir", "os.rename", "os.remove", "os.rmdir", "shutil.rmtree", "shutil.move",
                           "shutil.copyfile", "os.truncate"):
            return
        path = args[0]
        if not isinstance(path, (str, bytes, os.PathLike)):
            return
        path = os.path.abspath(os.fsdecode(path))
        if not path.startswith(cls.output + os.sep) or path.startswith(os.path.join(cls.output, "log")):
            return
        if os.path.basename(path).startswith(".kt-run.lock"):
            return
        then, cls.output, cls.then = cls.then, None, None
        then()


sys.addaudithook(FirstChange.hook)

AT_ONCE = {
    "kt-discovery": ["-m", "kt.discovery", "discovery.yaml"],
    "kt-planaid --pre_destroy": ["-m", "kt.planaid", "discovery.yaml", "--pre_destroy"],
    "kt-planaid --s3download": ["-m", "kt.planaid", "discovery.yaml", "--s3download"],
}


@pytest.fixture(scope="module")
def moto_endpoint(world):
    """A moto server on 127.0.0.1 over the same landscape, for the second run."""
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        yield "http://%s:%d" % server.get_host_and_port()
    finally:
        server.stop()


@pytest.mark.parametrize("first, second", [("kt-discovery", "kt-discovery"),
                                           ("kt-discovery", "kt-planaid --pre_destroy"),
                                           ("kt-discovery", "kt-planaid --s3download"),
                                           ("kt-planaid --pre_destroy", "kt-discovery")])
def test_a_second_run_into_one_output_folder_names_the_first(world, moto_endpoint, tmp_path, first, second):
    work = tmp_path / "once"
    output = place(world, work, world.good_tree)
    if first == "kt-discovery":  # a run whose files differ from the folder's
        (work / "discovery.yaml").write_text(kit.varied(world.text, "the gateway size"))
        module, argv, alone = discovery, ["discovery.yaml"], world.stale_tree
    else:
        module, argv, alone = planaid, ["discovery.yaml", "--pre_destroy"], world.tagged_tree
    env = {name: value for name, value in os.environ.items() if not name.startswith("AWS_")}
    env.update({"AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing", "AWS_DEFAULT_REGION": REGION,
                "AWS_ENDPOINT_URL": moto_endpoint, "AWS_CONFIG_FILE": os.devnull,
                "AWS_SHARED_CREDENTIALS_FILE": os.devnull, "AWS_EC2_METADATA_DISABLED": "true"})
    seen = {}

    def second_run():
        seen["before"] = contents(tree(output))
        seen["run"] = subprocess.run([sys.executable] + AT_ONCE[second], cwd=str(work), env=env,
                                     capture_output=True, text=True, timeout=180)
        seen["after"] = contents(tree(output))

    FirstChange.output, FirstChange.then = str(output), second_run
    try:
        with process_state_kept():
            status, out, log = kit.run_command(module, work, argv=argv)
    finally:
        FirstChange.output = FirstChange.then = None
        kit.put_store(world.store)
    assert "run" in seen, out
    text = seen["run"].stdout + seen["run"].stderr
    assert "Traceback" not in text, text
    assert seen["run"].returncode == 1, text
    assert "held by" in text and str(os.getpid()) in text, text
    assert kit.differing(seen["after"], seen["before"]) == [], text
    # The first ends as it would alone.
    assert status == 0, out
    assert "Traceback" not in out + log, out
    assert kit.differing(contents(tree(output)), alone) == []
