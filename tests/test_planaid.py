"""The account-folder command kt._planaid: its file actions on an account
folder (tag for destroy, remove, restore), the igw_id line commenting, and the
command's options, exits and banner."""
import argparse
import logging
import os
import sys

import boto3
import pytest

from test_aws_support import api_calls, aws_env, changing, moto  # noqa: F401
import kt._planaid as planaid
import kt.aws
import kt.res.Globals
import kt.tracesetup

Globals = kt.res.Globals.Globals

ACCOUNT = {
    "account_id": 111122223333,
    "regions": [
        {"region": "us-east-1", "vpcs": [{"vpc_id": "vpc-1"}, {"vpc_id": "vpc-2"}, {"vpc_id": "vpc-3"}]},
        {"region": "eu-west-1", "vpcs": [{"vpc_id": "vpc-4"}, {"vpc_id": "vpc-1"}]},
    ],
}


def vpc_tf(cutover="false"):
    body = "module \"vpc\" {\n  source = \"../module\"\n"
    if cutover is not None:
        body += "  cutover = " + cutover + "\n"
    return body + "}\n"


@pytest.fixture
def lines(install_logging, tmp_path):
    """The INFO and higher records of the kt logger, as (level, text); the log
    files go to a folder of their own."""
    handlers = kt.tracesetup.logging_config["handlers"]
    (tmp_path / "log").mkdir()
    handlers["logConsoleHandler"]["filename"] = str(tmp_path / "log" / "kt.log")
    handlers["alertHandler"]["filename"] = str(tmp_path / "log" / "kt.alert.log")
    install_logging()
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.levelname, record.getMessage()))

    handler = Keep(logging.INFO)
    logging.getLogger("kt").addHandler(handler)
    yield records
    logging.getLogger("kt").removeHandler(handler)


@pytest.fixture
def folder(tmp_path):
    """An account folder as the discovery writes it, with one file of a VPC
    the input does not list and one VPC whose traffic was switched."""
    acct = tmp_path / "out" / "111122223333"
    acct.mkdir(parents=True)
    files = {
        "aws-us-east-1-vpc-1.tf": vpc_tf(),
        "aws-us-east-1-vpc-1.auto.tfvars": "route_tables_vpc-1 = {}\n",
        "aws-us-east-1-vpc-2.tf": vpc_tf(),
        "aws-us-east-1-vpc-2.auto.tfvars.json": "{}\n",
        "aws-us-east-1-vpc-3.tf": vpc_tf("true"),
        "aws-us-east-1-vpc-3.auto.tfvars": "x = 1\n",
        "aws-us-east-1-vpc-9.tf": vpc_tf(),
        "main.tf": "",
    }
    for name, text in files.items():
        (acct / name).write_text(text)
    return acct


def names(path):
    return sorted(p.name for p in path.iterdir())


def opts(vpc=None, force=False):
    return argparse.Namespace(vpc=vpc, force=force)


@pytest.mark.parametrize(
    "vpc_id, expected",
    [
        (None, ["aws-us-east-1-vpc-1", "aws-us-east-1-vpc-2", "aws-us-east-1-vpc-3", "aws-eu-west-1-vpc-4",
                "aws-eu-west-1-vpc-1"]),
        ("vpc-4", ["aws-eu-west-1-vpc-4"]),
        ("vpc-1", ["aws-us-east-1-vpc-1"]),  # the first region entry wins
        ("vpc-7", []),
    ],
)
def test_list_vpcs(vpc_id, expected):
    assert planaid.listVpcs(ACCOUNT, vpc_id) == expected


@pytest.mark.parametrize(
    "func, text, part, expected",
    [
        (planaid.removesuffix, "/a/aws-x.tf", ".tf", "/a/aws-x"),
        (planaid.removesuffix, "/a/aws-x.tf.destroy", ".tf", "/a/aws-x.tf.destroy"),
        (planaid.removeprefix, "/a/aws-x", "/a/", "aws-x"),
        (planaid.removeprefix, "/b/aws-x", "/a/", "/b/aws-x"),
    ],
)
def test_remove_prefix_and_suffix(func, text, part, expected):
    assert func(text, part) == expected


def test_pre_destroy_tags_listed_vpcs_before_cutover(folder, lines, exit_status):
    planaid.pre_destroy(ACCOUNT, str(folder), opts())

    assert names(folder) == [
        "aws-us-east-1-vpc-1.auto.tfvars.destroy",
        "aws-us-east-1-vpc-1.tf.destroy",
        "aws-us-east-1-vpc-2.auto.tfvars.json.destroy",  # the JSON form is tagged too
        "aws-us-east-1-vpc-2.tf.destroy",
        "aws-us-east-1-vpc-3.auto.tfvars",  # switched already: refused
        "aws-us-east-1-vpc-3.tf",
        "aws-us-east-1-vpc-9.tf",  # not listed for the account
        "main.tf",
    ]
    assert lines[0] == ("INFO", "- Tag VPC TF files in 111122223333 for terraform destroy")
    assert ("ERROR", "  **Error** cutover is true in " + str(folder / "aws-us-east-1-vpc-3.tf")) in lines
    assert ("INFO", "  aws-us-east-1-vpc-1.auto.tfvars to aws-us-east-1-vpc-1.auto.tfvars.destroy") in lines
    assert ("INFO", "  aws-us-east-1-vpc-2.tf to aws-us-east-1-vpc-2.tf.destroy") in lines
    assert exit_status() == 40

    # Tagged files are not found again.
    lines.clear()
    planaid.pre_destroy(ACCOUNT, str(folder), opts(vpc="vpc-1"))
    assert lines[-1] == ("INFO", "  Nothing to tag")


def test_remove_and_restore_round_trip(folder, lines, exit_status):
    planaid.pre_destroy(ACCOUNT, str(folder), opts(force=True))
    assert "aws-us-east-1-vpc-3.tf.destroy" in names(folder)  # forced: no cutover test

    planaid.restore(ACCOUNT, str(folder), "vpc-3")
    assert {"aws-us-east-1-vpc-3.tf", "aws-us-east-1-vpc-3.auto.tfvars"} <= set(names(folder))

    lines.clear()
    planaid.post_destory(ACCOUNT, str(folder), None)
    assert names(folder) == [
        "aws-us-east-1-vpc-3.auto.tfvars",
        "aws-us-east-1-vpc-3.tf",
        "aws-us-east-1-vpc-9.tf",
        "main.tf",
    ]
    assert lines[0] == ("INFO", "- Remove the tagged VPC TF files in 111122223333")
    assert ("INFO", "  remove aws-us-east-1-vpc-1.auto.tfvars.destroy") in lines
    assert ("INFO", "  remove aws-us-east-1-vpc-2.auto.tfvars.json.destroy") in lines
    assert exit_status() == 0

    lines.clear()
    planaid.restore(ACCOUNT, str(folder), None)
    assert lines == [("INFO", "- Un-tag VPC TF files in 111122223333"), ("INFO", "  Nothing to un-tag")]


@pytest.mark.parametrize("action", ["pre_destroy", "restore"])
def test_rename_onto_an_existing_file_is_refused(folder, lines, exit_status, action):
    if action == "pre_destroy":
        # A VPC tagged, generated again by the discovery, and tagged again.
        (folder / "aws-us-east-1-vpc-1.auto.tfvars.destroy").write_text("older\n")
        planaid.pre_destroy(ACCOUNT, str(folder), opts(vpc="vpc-1"))
        src, dst = "aws-us-east-1-vpc-1.auto.tfvars", "aws-us-east-1-vpc-1.auto.tfvars.destroy"
        untouched = ["aws-us-east-1-vpc-1.tf", src, dst]
    else:
        # Restored over a newly generated file.
        planaid.pre_destroy(ACCOUNT, str(folder), opts(vpc="vpc-1"))
        (folder / "aws-us-east-1-vpc-1.tf").write_text("regenerated\n")
        lines.clear()
        planaid.restore(ACCOUNT, str(folder), "vpc-1")
        src, dst = "aws-us-east-1-vpc-1.tf.destroy", "aws-us-east-1-vpc-1.tf"
        untouched = [src, dst, "aws-us-east-1-vpc-1.auto.tfvars.destroy"]

    assert ("ERROR", "  **Error** " + str(folder / dst) + " already exists, " + str(folder / src)
            + " is not renamed") in lines
    assert set(untouched) <= set(names(folder))
    assert lines[-1][1].startswith("  Nothing to")
    assert exit_status() == 40
    if action == "restore":
        assert (folder / "aws-us-east-1-vpc-1.tf").read_text() == "regenerated\n"
    else:
        assert (folder / "aws-us-east-1-vpc-1.auto.tfvars.destroy").read_text() == "older\n"


def test_dry_run_changes_nothing(folder, lines):
    Globals.setDryRun(True)
    before = names(folder)
    planaid.pre_destroy(ACCOUNT, str(folder), opts())
    dry_pre = list(lines)
    assert names(folder) == before

    for name in list(before):
        if name.startswith("aws-us-east-1-vpc-1"):
            os.rename(folder / name, folder / (name.replace(".tf", ".tf.destroy")
                                               if name.endswith(".tf") else name + ".destroy"))
    tagged = names(folder)
    lines.clear()
    planaid.restore(ACCOUNT, str(folder), None)
    assert lines == [("INFO", "- Un-tag VPC TF files in 111122223333"),
                     ("INFO", "  aws-us-east-1-vpc-1.auto.tfvars.destroy to aws-us-east-1-vpc-1.auto.tfvars"),
                     ("INFO", "  aws-us-east-1-vpc-1.tf.destroy to aws-us-east-1-vpc-1.tf")]
    lines.clear()
    planaid.post_destory(ACCOUNT, str(folder), None)
    assert ("INFO", "  remove aws-us-east-1-vpc-1.auto.tfvars.destroy") in lines
    assert names(folder) == tagged

    # The real run logs what the dry run showed.
    Globals.setDryRun(False)
    for name in tagged:
        if name.endswith(".destroy"):
            os.rename(folder / name, folder / name[: -len(".destroy")])
    lines.clear()
    planaid.pre_destroy(ACCOUNT, str(folder), opts())
    assert lines == dry_pre


def test_missing_cutover_line_is_refused(folder, lines):
    (folder / "aws-us-east-1-vpc-1.tf").write_text(vpc_tf(None))
    planaid.pre_destroy(ACCOUNT, str(folder), opts(vpc="vpc-1"))
    path = str(folder / "aws-us-east-1-vpc-1.tf")
    assert lines[1:] == [
        ("ERROR", "  **Error** cutover attribute is missing in " + path),
        ("ERROR", "  **Error** cutover is true in " + path),
        ("INFO", "  Nothing to tag"),
    ]
    assert "aws-us-east-1-vpc-1.tf" in names(folder)


# A VPC whose files a stopped run left half renamed: (the files, the action,
# the files after it, its status).
HALF = {
    "pre_destroy stopped after the .tf, run again": (
        [".tf.destroy", ".auto.tfvars"], "pre_destroy", [".auto.tfvars.destroy", ".tf.destroy"], 0),
    "pre_destroy stopped after the .tf, restored": (
        [".tf.destroy", ".auto.tfvars"], "restore", [".auto.tfvars", ".tf"], 0),
    "pre_destroy stopped after the .tf, removed": (
        [".tf.destroy", ".auto.tfvars"], "post_destory", [".auto.tfvars", ".tf.destroy"], 40),
    "restore stopped after the .tf (an earlier version)": (
        [".tf", ".auto.tfvars.destroy"], "restore", [".auto.tfvars", ".tf"], 0),
    "post_destroy stopped after the .tf (an earlier version)": (
        [".auto.tfvars.destroy"], "post_destory", [], 0),
}


@pytest.mark.parametrize("form", [".auto.tfvars", ".auto.tfvars.json"])  # the variables as HCL or as JSON
@pytest.mark.parametrize("present, action, after, status", HALF.values(), ids=list(HALF))
def test_a_vpc_left_half_renamed_is_finished_or_named(tmp_path, lines, exit_status, present, action, after, status,
                                                      form):
    present, after = ([e.replace(".auto.tfvars", form) for e in endings] for endings in (present, after))
    acct = tmp_path / "out" / "111122223333"
    acct.mkdir(parents=True)
    for ending in present:
        (acct / ("aws-us-east-1-vpc-1" + ending)).write_text(vpc_tf() if ".tf" in ending.replace("tfvars", "") else "x = 1\n")
    run = getattr(planaid, action)
    run(ACCOUNT, str(acct), *([opts(vpc="vpc-1")] if action == "pre_destroy" else ["vpc-1"]))
    assert names(acct) == sorted("aws-us-east-1-vpc-1" + ending for ending in after)
    assert exit_status() == status
    if status:
        assert ("ERROR", "  **Error** %s/aws-us-east-1-vpc-1%s is not tagged beside %s/aws-us-east-1-vpc-1.tf."
                "destroy (a --pre_destroy that stopped early): run --pre_destroy again to finish it, or --restore; "
                "nothing removed" % (acct, form, acct)) in lines


def test_missing_account_folder(tmp_path, lines):
    planaid.post_destory(ACCOUNT, str(tmp_path / "nowhere"), None)
    assert lines == [("INFO", "- Remove the tagged VPC TF files in 111122223333"), ("INFO", "  Nothing to remove")]


# ---------------------------------------------------------------- igw_id lines

IGW_TF = (
    "module \"vpc\" {\n"
    "  igw_id = \"igw-1\"\r\n"
    "\tigw_id = \"tab\"\n"
    "  x = igw_id\n"
    "#igw_id = \"done\"\n"
    "igw_idx = 1\n"
    "}"
)
IGW_COMMENTED = (
    "module \"vpc\" {\n"
    "#igw_id = \"igw-1\"\r\n"
    "\tigw_id = \"tab\"\n"
    "  x = igw_id\n"
    "#igw_id = \"done\"\n"
    "#igw_idx = 1\n"
    "}"
)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A working folder without the default log files."""
    path = tmp_path / "acct"
    path.mkdir()
    monkeypatch.chdir(path)
    return path


def test_igw_id_lines_commented_and_restored(workdir, lines):
    tmp_path = workdir
    (tmp_path / "aws-us-east-1-vpc-1.tf").write_bytes(IGW_TF.encode())
    (tmp_path / "other.tf").write_text("  igw_id = 1\n")

    planaid.cigwid()
    assert (tmp_path / "aws-us-east-1-vpc-1.tf").read_bytes() == IGW_COMMENTED.encode()
    assert (tmp_path / "aws-us-east-1-vpc-1.tf.igwid").read_bytes() == IGW_TF.encode()
    assert (tmp_path / "other.tf").read_text() == "  igw_id = 1\n"
    assert lines == [("INFO", "aws-us-east-1-vpc-1.tf -> aws-us-east-1-vpc-1.tf.igwid")]

    lines.clear()
    planaid.cigwid()
    assert lines == [("INFO", "aws-us-east-1-vpc-1.tf.igwid already exists")]

    lines.clear()
    Globals.setDryRun(True)
    planaid.rigwid()
    assert (tmp_path / "aws-us-east-1-vpc-1.tf.igwid").exists()
    Globals.setDryRun(False)
    planaid.rigwid()
    assert lines == [("INFO", "aws-us-east-1-vpc-1.tf.igwid -> aws-us-east-1-vpc-1.tf")] * 2
    assert sorted(p.name for p in tmp_path.iterdir()) == ["aws-us-east-1-vpc-1.tf", "other.tf"]
    assert (tmp_path / "aws-us-east-1-vpc-1.tf").read_bytes() == IGW_TF.encode()


def test_cigwid_dry_run(workdir, lines):
    tmp_path = workdir
    (tmp_path / "aws-us-east-1-vpc-1.tf").write_text(IGW_TF)
    Globals.setDryRun(True)
    planaid.cigwid()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["aws-us-east-1-vpc-1.tf"]
    assert lines == [("INFO", "aws-us-east-1-vpc-1.tf -> aws-us-east-1-vpc-1.tf.igwid")]


# ---------------------------------------------------------------- the command

INPUT = """\
terraform:
  terraform_output: {out}
  quorvel_provider: "2.23.0"
quorvel: {{controller_ip: c, controller_account: a, ctrl_role_app: r, ctrl_role_ec2: r,
          gateway_role_app: r, gateway_role_ec2: r}}
account_info:
{accounts}
"""
ACCOUNTS = """\
  - account_id: "111122223333"
    role_name: r
    spoke_gw_size: t3.small
    regions:
      - region: us-east-1
        vpcs: [{vpc_id: vpc-1}, {vpc_id: vpc-2}, {vpc_id: vpc-3}]
"""


@pytest.fixture
def run_main(monkeypatch, capsys):
    # A dry run sets the store's flag on the class, which outlives the run in
    # this process: put it back after the test.
    monkeypatch.setattr(kt.aws.Aws, "DryRun", kt.aws.Aws.DryRun)

    def run(*argv):
        monkeypatch.setattr(sys, "argv", ["planaid"] + list(argv))
        with pytest.raises(SystemExit) as stop:
            planaid.main()
        out = capsys.readouterr()
        return stop.value.code, out.out, out.err

    return run


def write_input(tmp_path, accounts=ACCOUNTS):
    path = tmp_path / "in.yaml"
    path.write_text(INPUT.format(out=tmp_path / "out", accounts=accounts))
    return str(path)


SECOND_ACCOUNT = """\
  - account_id: "444455556666"
    role_name: r
    spoke_gw_size: t3.small
    regions:
      - region: eu-west-1
        vpcs: [{vpc_id: vpc-1}]
"""


def test_command_tags_every_account(tmp_path, folder, run_main):
    second = tmp_path / "out" / "444455556666"
    second.mkdir()
    (second / "aws-eu-west-1-vpc-1.tf").write_text(vpc_tf())
    (second / "aws-eu-west-1-vpc-2.tf").write_text(vpc_tf())
    code, _, err = run_main("--pre_destroy", write_input(tmp_path, ACCOUNTS + SECOND_ACCOUNT), "--vpc", "vpc-1")
    assert code == 0
    assert "aws-us-east-1-vpc-1.tf.destroy" in names(folder)
    assert "aws-us-east-1-vpc-2.tf" in names(folder)
    # The same --vpc applies to the next account, in its own folder.
    assert names(second) == ["aws-eu-west-1-vpc-1.tf.destroy", "aws-eu-west-1-vpc-2.tf"]
    assert err.index("- Tag VPC TF files in 111122223333") < err.index("- Tag VPC TF files in 444455556666")
    assert "\nkt.planaid --pre_destroy " + str(tmp_path / "in.yaml") + " --vpc vpc-1\n" in err
    assert "  aws-us-east-1-vpc-1.tf to aws-us-east-1-vpc-1.tf.destroy" in err  # console at INFO
    assert "aws-us-east-1-vpc-1.tf to" in (tmp_path / "out" / "log" / "kt.log").read_text()

    code, _, _ = run_main("--pre_destroy", write_input(tmp_path))
    assert code == 40  # vpc-3 is switched already


USAGE = [
    "usage:",
    "  kt-planaid --pre_destroy discovery.yaml",
    "  kt-planaid --pre_destroy <discovery>.yaml --vpc <vpc-id>",
    "  kt-planaid --post_destroy discovery.yaml",
    "  kt-planaid --post_destroy <discovery>.yaml --vpc <vpc-id>",
    "  kt-planaid --restore discovery.yaml",
    "  kt-planaid --restore discovery.yaml --vpc <vpc-id>",
    "  kt-planaid --s3download discovery.yaml",
]
PICK = "Pick an option: --pre_destroy, --post_destroy, or --restore"


@pytest.mark.parametrize(
    "options, first",
    [
        ([], PICK),
        (["--vpc", "vpc-1"], PICK),
        (["--force"], PICK),
        (["--restore", "--pre_destroy"], "--pre_destroy and --restore clash: pick one action"),
        (["--restore", "--post_destroy"], "--post_destroy and --restore clash: pick one action"),
        (["--pre_destroy", "--post_destroy", "--restore"],
         "--pre_destroy and --post_destroy and --restore clash: pick one action"),
        (["--s3download", "--pre_destroy", "--vpc", "vpc-1"], "--s3download and --pre_destroy clash: pick one action"),
        (["--s3download", "--restore", "--dry_run"], "--s3download and --restore clash: pick one action"),
        (["--s3download", "--vpc", "vpc-1", "--force"],
         "--vpc and --force do not apply to --s3download, which fetches every account folder whole"),
        (["--s3download", "--vpc", "vpc-1"], "--vpc does not apply to --s3download, which fetches every account folder whole"),
        (["--s3download", "--force"], "--force does not apply to --s3download, which fetches every account folder whole"),
    ],
)
def test_wrong_action_options(tmp_path, folder, run_main, options, first):
    before = names(folder)
    code, _, err = run_main(write_input(tmp_path), *options)
    assert code == 1
    assert err.splitlines()[-(len(USAGE) + 1):] == [first] + USAGE
    assert (PICK in err) == (first == PICK)
    assert names(folder) == before


@pytest.mark.parametrize("make", [lambda p: str(p / "absent.yaml"), lambda p: str(p)])
def test_missing_input_file(tmp_path, run_main, make):
    code, out, _ = run_main("--pre_destroy", make(tmp_path))
    assert (code, out) == (1, "YAML File does not exist: %s\n" % make(tmp_path))
    assert not (tmp_path / "out").exists()


UNREAD = {
    # "vpc" for "vpcs": the region would read as one of every VPC.
    "near miss": (ACCOUNTS.replace("vpcs: [", "vpc: ["),
                  "  **Warning** unknown key account_info[0].regions[0].vpc is not read, did you mean vpcs?"),
    # The README's own spelling in its prose, a list named for its ids, and
    # any other key of a region: the region would read as one of every VPC.
    "another case": (ACCOUNTS.replace("vpcs: [", "VPCs: ["),
                     "  **Warning** unknown key account_info[0].regions[0].VPCs is not read, did you mean vpcs?"),
    "named for its ids": (ACCOUNTS.replace("vpcs: [", "vpc_ids: ["),
                          "  **Warning** unknown key account_info[0].regions[0].vpc_ids is not read, did you mean "
                          "vpcs?"),
    "any key of a region": (ACCOUNTS.replace("vpcs: [", "selected: ["),
                            "  **Error** unknown key account_info[0].regions[0].selected is not read: a region entry "
                            "holds region, diy_tgw_id and vpcs only, and without vpcs it stands for every VPC of the "
                            "region"),
    "wrong shape": (ACCOUNTS.replace("{vpc_id: vpc-3}", "{vpc_id: vpc-3, gw_zones: 5}"),
                    "  **Error** account_info[0].regions[0].vpcs[2].gw_zones takes a list of texts, got a number: 5"),
    "wrong place": (ACCOUNTS.replace("  regions:", "  vpcs: [vpc-1]\n    regions:"),
                    "  **Error** key account_info[0].vpcs is not read there: kt reads it at "
                    "account_info[0].regions[].vpcs"),
}


@pytest.mark.parametrize("action", ["--pre_destroy", "--post_destroy", "--restore"])
@pytest.mark.parametrize("accounts, line", UNREAD.values(), ids=list(UNREAD))
def test_an_input_it_cannot_read_as_meant_changes_nothing(tmp_path, folder, run_main, action, accounts, line):
    # Each action has files to rename or remove: vpc-2 and vpc-9 are tagged.
    for stem in ("aws-us-east-1-vpc-2", "aws-us-east-1-vpc-9"):
        os.rename(folder / (stem + ".tf"), folder / (stem + ".tf.destroy"))
    before = {name: (folder / name).read_bytes() for name in names(folder)}
    code, _, err = run_main(action, write_input(tmp_path, accounts))
    assert code == 1, err
    assert line + "\n" in err
    assert err.rstrip().endswith("nothing was changed")
    assert "VPC TF files in" not in err
    assert {name: (folder / name).read_bytes() for name in names(folder)} == before


def test_bad_input_is_one_line_and_status_1(tmp_path, run_main):
    path = tmp_path / "in.yaml"
    path.write_text("terraform: [unclosed\n")
    code, out, err = run_main("--pre_destroy", str(path))
    assert code == 1
    assert len(out.strip().splitlines()) == 1 and str(path) in out
    assert "Traceback" not in err

    code, out, _ = run_main("--restore", write_input(tmp_path, "  - account_id: '111122223333'\n    role_name: r\n"
                                                        "    spoke_gw_size: s\n    regions: [{region: x, vpcs: [{}]}]\n"))
    assert code == 1
    assert out.strip().splitlines() == [out.strip()] and "vpc_id" in out


def test_empty_account_list(tmp_path, folder, run_main):
    before = {name: (folder / name).read_bytes() for name in names(folder)}
    path = write_input(tmp_path, "  []")
    code, out, _ = run_main("--pre_destroy", path)
    assert (code, out) == (1, "**Error** YAML File %s needs at least one entry at account_info, got an empty list\n"
                           % path)
    assert {name: (folder / name).read_bytes() for name in names(folder)} == before


@pytest.mark.parametrize("action", ["--pre_destroy", "--post_destroy", "--restore"])
def test_dry_run_option(tmp_path, folder, run_main, action):
    # vpc-2 is tagged, vpc-1 is not: each action has a file to change.
    for name in ("aws-us-east-1-vpc-2.tf", "aws-us-east-1-vpc-2.auto.tfvars.json"):
        os.rename(folder / name, folder / (name + ".destroy"))
    before = {name: (folder / name).read_bytes() for name in names(folder)}
    code, _, err = run_main("--dry_run", action, write_input(tmp_path), "--vpc", "vpc-1" if action == "--pre_destroy"
                            else "vpc-2")
    assert code == 0, err
    assert {name: (folder / name).read_bytes() for name in names(folder)} == before
    assert " to aws-us-east-1-vpc-" in err or "  remove aws-us-east-1-vpc-2.tf.destroy" in err
    assert Globals.getDryRun() is True


def test_s3_download_without_store(tmp_path, folder, run_main):
    before = names(folder)
    code, _, err = run_main("--s3download", "--dry_run", write_input(tmp_path))
    assert code == 40  # the download asked for did not happen
    assert "**Alert** failed to read S3 bucket name for download\n" in err
    assert "  **Error** --s3download: nothing is downloaded to %s (see the line above)\n" % folder in err
    assert names(folder) == before
    assert Globals.getDryRun() is False


@pytest.fixture
def store(moto, monkeypatch):
    """A store bucket in moto; answers a function that puts an object into it."""
    monkeypatch.setattr(kt.aws.Aws, "DryRun", False)
    s3 = boto3.client("s3", region_name="us-east-1")
    s3.create_bucket(Bucket="kt-store")
    return lambda key, body: s3.put_object(Bucket="kt-store", Key=key, Body=body.encode())


def store_input(tmp_path):
    path = write_input(tmp_path)
    with open(path, "a") as f:
        f.write('s3: {name: kt-store, account: "111122223333", region: us-east-1, role_name: kt-s3}\n')
    return path


def tree(top):
    return {str(p.relative_to(top)): p.read_bytes() if p.is_file() else None for p in top.rglob("*")
            if p.parts[len(top.parts)] != "log"}


def test_s3_download_dry_run_lists_and_writes_nothing(tmp_path, folder, run_main, store, api_calls):
    prefix = "kt/111122223333/"
    store(prefix + "main.tf", "main as stored")  # the local one differs: it would be kept aside
    store(prefix + "aws-us-east-1-vpc-1.tf", vpc_tf())  # as it is locally
    store(prefix + "tmp/revert.json", "{}")  # not here yet
    before = tree(tmp_path / "out")
    api_calls.clear()
    code, _, err = run_main("--s3download", "--dry_run", store_input(tmp_path))
    assert code == 0, err
    assert tree(tmp_path / "out") == before
    assert changing(api_calls) == []
    main = folder / "main.tf"
    assert "  Dry run: nothing is written; the objects listed below would be fetched\n" in err
    assert "  kt/111122223333/tmp/revert.json\n" in err
    assert ("  dry run: %s differs from its S3 copy: the download would keep it as %s.before-download\n"
            % (main, main)) in err
    assert "vpc-1.tf differs" not in err


def test_s3_download_that_finds_nothing_names_where_it_looked(tmp_path, run_main, store):
    store("kt/111122223333/tmp/discovery-kt.log", "the run log")  # never fetched back
    store("kt/444455556666/main.tf", "another account's")
    code, _, err = run_main("--s3download", store_input(tmp_path))
    assert code == 40, err
    acct = tmp_path / "out" / "111122223333"
    assert ("  **Error** --s3download: S3 bucket kt-store holds nothing to fetch under kt/111122223333/ - nothing "
            "is downloaded to %s\n" % acct) in err
    assert not acct.exists()


# The input shapes the discovery reads: a VPC given by its id alone, and a
# region without `vpcs` (the discovery took every VPC of it).
SHAPES = {"account_id": "111122223333",
          "regions": [{"region": "us-east-1", "vpcs": ["vpc-1", {"vpc_id": "vpc-2"}]}, {"region": "eu-west-1"}]}


@pytest.mark.parametrize("vpc_id, expected", [
    (None, ["aws-us-east-1-vpc-1", "aws-us-east-1-vpc-2"]),
    ("vpc-1", ["aws-us-east-1-vpc-1"]),
    ("vpc-8", ["aws-eu-west-1-vpc-8"]),  # may be one of the region's VPCs
])
def test_list_vpcs_of_every_input_shape(vpc_id, expected):
    assert planaid.listVpcs(SHAPES, vpc_id) == expected


@pytest.mark.parametrize("vpc, tagged", [
    (None, ["aws-eu-west-1-vpc-5", "aws-eu-west-1-vpc-6", "aws-us-east-1-vpc-1"]),
    ("vpc-6", ["aws-eu-west-1-vpc-6"]),
])
def test_pre_destroy_on_every_input_shape(tmp_path, run_main, vpc, tagged):
    acct = tmp_path / "out" / "111122223333"
    acct.mkdir(parents=True)
    stems = ["aws-us-east-1-vpc-1", "aws-us-east-1-vpc-9", "aws-eu-west-1-vpc-5", "aws-eu-west-1-vpc-6",
             "aws-eu-west-1-vpc-5-old"]
    for stem in stems:
        (acct / (stem + ".tf")).write_text(vpc_tf())
    path = write_input(tmp_path, "  - account_id: '111122223333'\n    role_name: r\n    spoke_gw_size: s\n"
                                 "    regions:\n      - {region: us-east-1, vpcs: [vpc-1]}\n"
                                 "      - {region: eu-west-1}\n")
    code, _, err = run_main("--pre_destroy", path, *(["--vpc", vpc] if vpc else []))
    assert code == 0, err
    assert sorted(p.name[: -len(".tf.destroy")] for p in acct.glob("*.tf.destroy")) == tagged


@pytest.mark.parametrize("action", ["--pre_destroy", "--post_destroy", "--restore"])
@pytest.mark.parametrize("accounts, vpc", [
    (ACCOUNTS, "vpc-7"),  # listed nowhere
    ("  - account_id: '111122223333'\n    role_name: r\n    spoke_gw_size: s\n    regions: [{region: us-east-1}]\n",
     "vpc-8"),  # a region of every VPC, without a file of it
], ids=["not listed", "no file in an open region"])
def test_a_vpc_it_cannot_find_is_an_error(tmp_path, folder, run_main, action, accounts, vpc):
    before = {name: (folder / name).read_bytes() for name in names(folder)}
    path = write_input(tmp_path, accounts)
    code, _, err = run_main(action, path, "--vpc", vpc)
    assert code == 1, err
    assert "**Error** VPC %s not found in the accounts of %s\n" % (vpc, path) in err
    assert "  Nothing to" not in err and "VPC TF files in" not in err
    assert {name: (folder / name).read_bytes() for name in names(folder)} == before


@pytest.mark.parametrize("options", [["--restore", "--vpc", "vpc-1"], ["--pre_destroy"], ["--post_destroy"],
                                     ["--restore", "--dry_run"]])
def test_a_missing_account_folder_is_an_error_and_nothing_is_made(tmp_path, folder, run_main, monkeypatch, options):
    # terraform_output is relative to the working folder: run from another
    # folder, the account folder is not there.
    (folder / "aws-us-east-1-vpc-1.tf").rename(folder / "aws-us-east-1-vpc-1.tf.destroy")
    path = tmp_path / "in.yaml"
    path.write_text(INPUT.format(out="out", accounts=ACCOUNTS))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    before = {name: (folder / name).read_bytes() for name in names(folder)}
    code, out, err = run_main(options[0], str(path), *options[1:])
    assert code == 1, out + err
    assert "Traceback" not in out + err
    looked = elsewhere / "out" / "111122223333"
    assert out.splitlines() == ["**Error** the account folder %s does not exist (terraform.terraform_output out is "
                                "read from the working folder %s): nothing was changed" % (looked, elsewhere)]
    assert list(elsewhere.iterdir()) == []  # no stray log folder
    assert {name: (folder / name).read_bytes() for name in names(folder)} == before


# --post_destroy --vpc of a VPC in each state its files may be in: (its files,
# the status, the last line, its files after).
POST_ONE = {
    "never tagged": ([".tf", ".auto.tfvars"], 40,
                     "  **Error** VPC vpc-1 is not tagged for destroy ({folder}/aws-us-east-1-vpc-1.tf is live): run "
                     "--pre_destroy first; nothing removed", [".auto.tfvars", ".tf"]),
    "never tagged, JSON form": ([".tf", ".auto.tfvars.json"], 40,
                                "  **Error** VPC vpc-1 is not tagged for destroy ({folder}/aws-us-east-1-vpc-1.tf is "
                                "live): run --pre_destroy first; nothing removed", [".auto.tfvars.json", ".tf"]),
    "tagged": ([".tf.destroy", ".auto.tfvars.destroy"], 0, "  remove aws-us-east-1-vpc-1.tf.destroy", []),
    "removed already": ([], 0, "  Nothing to remove", []),
}


@pytest.mark.parametrize("present, status, last, after", POST_ONE.values(), ids=list(POST_ONE))
def test_post_destroy_of_one_vpc_names_one_never_tagged(tmp_path, run_main, present, status, last, after):
    acct = tmp_path / "out" / "111122223333"
    acct.mkdir(parents=True)
    for ending in present:
        (acct / ("aws-us-east-1-vpc-1" + ending)).write_text(vpc_tf())
    (acct / "aws-us-east-1-vpc-2.tf").write_text(vpc_tf())  # another VPC, never tagged either
    code, _, err = run_main("--post_destroy", write_input(tmp_path), "--vpc", "vpc-1")
    assert code == status, err
    assert err.splitlines()[-1] == last.format(folder=acct)
    assert names(acct) == sorted(["aws-us-east-1-vpc-1" + ending for ending in after] + ["aws-us-east-1-vpc-2.tf"])
