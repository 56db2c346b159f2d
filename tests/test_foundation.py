"""Logging configuration, exit status, the cross-cloud common base and the
process-wide paths."""
import argparse
import ipaddress
import logging
import os
import sys
from pathlib import Path

import pytest

import kt.arm.core.config
import kt.arm.res.Globals
import kt.core.FaultLatch
import kt.core.Runmark
import kt.groundwork
import kt.Keelbase
import kt.res.Globals
import kt.tracesetup

import hclutil

Common = kt.groundwork.Common
Globals = kt.arm.res.Globals.Globals


def read(path):
    return Path(path).read_text() if Path(path).exists() else ""


# ------------------------------------------------------------------ logging


def test_logging_dictionary_is_exactly_the_documented_one():
    fmt = {
        "extend": {"format": "%(asctime)s - %(name)s - %(levelname)s - %(message)s"},
        "simpleTime": {"format": "%(asctime)s %(message)s"},
        "simple": {"format": "%(message)s"},
    }
    handlers = {
        "consoleHandler": {"class": "logging.StreamHandler", "formatter": "simple", "level": 30},
        "logConsoleHandler": {"class": "logging.FileHandler", "formatter": "simpleTime", "level": 20,
                              "filename": "kt.log", "mode": "a"},
        "alertHandler": {"class": "logging.FileHandler", "formatter": "simpleTime", "level": 30,
                         "filename": "kt.alert.log", "mode": "a"},
        "faultLatch": {"class": "kt.core.FaultLatch.FaultLatch", "level": 40},
    }
    expected = {
        "version": 1,
        "formatters": fmt,
        "handlers": handlers,
        "root": {"handlers": ["consoleHandler"], "level": 50},
        "loggers": {"kt": {"handlers": ["consoleHandler", "logConsoleHandler", "alertHandler", "faultLatch"],
                           "level": 10, "propagate": 0}},
    }
    config = kt.tracesetup.logging_config
    assert config == expected
    assert list(config) == list(expected)
    assert list(config["handlers"]) == list(handlers)


@pytest.mark.parametrize(
    "logger, level, console, run_log, alert_log, status",
    [
        ("kt", logging.DEBUG, False, False, False, 0),
        ("kt", logging.INFO, False, True, False, 0),
        ("kt", logging.WARNING, True, True, True, 0),
        ("kt.aws", logging.ERROR, True, True, True, 40),
        ("kt", logging.CRITICAL, True, True, True, 40),
        ("res", logging.ERROR, False, False, False, 0),
        ("res", logging.CRITICAL, True, False, False, 0),
    ],
)
def test_record_routing(install_logging, exit_status, capsys, logger, level, console, run_log, alert_log,
                        status):
    install_logging()
    logging.getLogger(logger).disabled = False  # "res" is opened after installing, as the commands do
    logging.getLogger(logger).log(level, "the message")
    err = capsys.readouterr().err
    assert (err == "the message\n") is console, err
    for path, expected in (("kt.log", run_log), ("kt.alert.log", alert_log)):
        text = read(path)
        assert text.endswith(" the message\n") is expected, (path, text)
        if expected:  # time to the millisecond, a blank, the message
            assert text[23:24] == " " and text[19] == ","
    assert exit_status() == status


def test_console_takes_info_once_a_command_raises_its_level(install_logging, capsys):
    kt.tracesetup.logging_config["handlers"]["consoleHandler"]["level"] = logging.INFO
    install_logging()
    logging.getLogger("kt").info("step")
    assert capsys.readouterr().err == "step\n"


def test_runmark_is_one_instance_and_survives_reinstalling(install_logging, exit_status):
    Runmark = kt.core.Runmark.Runmark
    first = Runmark()
    assert Runmark() is first and first.getStatus() == 0
    install_logging()
    logging.getLogger("kt").error("boom")
    install_logging()
    assert Runmark() is first and exit_status() == 40
    assert Runmark.__doc__ == "Singleton class for tracking the application exit code"


def test_fault_latch_takes_keyword_arguments_only():
    FaultLatch = kt.core.FaultLatch.FaultLatch
    assert isinstance(FaultLatch(level=logging.ERROR), logging.Handler)
    assert FaultLatch(level=logging.ERROR).level == logging.ERROR
    with pytest.raises(TypeError):
        FaultLatch(logging.ERROR)


def test_command_exit_status_follows_error_records(python_run):
    script = """
        import logging, logging.config, sys
        import kt.tracesetup, kt.core.Runmark
        logging.config.dictConfig(kt.tracesetup.logging_config)
        logging.getLogger("kt").warning("just a warning")
        if len(sys.argv) > 1 or "FAIL" in __import__("os").environ:
            logging.getLogger("kt.aws").error("it broke")
        sys.exit(kt.core.Runmark.Runmark().getStatus())
    """
    assert python_run(script).returncode == 0
    failed = python_run(script, env={"FAIL": "1"})
    assert failed.returncode == 40
    assert "it broke" in failed.stderr


@pytest.mark.parametrize("first, second", [("kt.groundwork", "kt.Keelbase"), ("kt.Keelbase", "kt.groundwork")])
def test_either_import_order_gives_one_common(python_run, first, second):
    result = python_run(f"""
        import importlib
        a = importlib.import_module("{first}"); b = importlib.import_module("{second}")
        import kt.Keelbase, kt.groundwork
        assert kt.groundwork.Common.__bases__ == (kt.Keelbase.Common,)
        assert kt.groundwork.Common.get_data_path().name == "wayfold"
        print("ok")
    """)
    assert result.stdout.strip() == "ok", result.stderr


def test_aws_modules_load_without_the_azure_sdk(python_run):
    # kt.Keelbase loads kt.arm.lib.arm_utils for every command; the Azure SDK
    # comes in where an Azure helper first needs it.
    result = python_run("""
        import sys
        import kt._discovery, kt._planaid, kt._limits_admin, kt._purge_hop, kt._portal_hop, kt.grantbook, kt.sweeper
        import kt.Keelbase
        from kt.arm.lib import arm_utils
        azure = lambda: sorted(m for m in sys.modules if m.split(".")[0] == "azure")
        print(azure())
        assert kt.Keelbase.get_ad_cs_credential is arm_utils.get_ad_cs_credential
        import azure.identity, azure.mgmt.network, azure.mgmt.network.models
        assert arm_utils.ClientSecretCredential is azure.identity.ClientSecretCredential
        assert arm_utils.NetworkManagementClient is azure.mgmt.network.NetworkManagementClient
        assert arm_utils.network_models is azure.mgmt.network.models
        print("ok")
    """)
    assert result.stdout.split("\n")[:2] == ["[]", "ok"], result.stdout + result.stderr


# ------------------------------------------------------------------ data folder and input


def test_data_path_search_order_and_failure(tmp_path, monkeypatch):
    user, prefix, dev = tmp_path / "user", tmp_path / "prefix", tmp_path / "dev"
    monkeypatch.setattr(kt.Keelbase, "BASE_PATHS", [str(user), str(prefix), dev.resolve()])
    with pytest.raises(FileNotFoundError, match=r"^Wayfold data directory could not be found\.$"):
        Common.get_data_path()
    (dev / "migration" / "wayfold").mkdir(parents=True)
    assert Common.get_data_path() == dev / "migration" / "wayfold"
    (prefix / "migration" / "wayfold").mkdir(parents=True)
    assert Common.get_data_path() == prefix / "migration" / "wayfold"
    (user / "migration" / "wayfold").mkdir(parents=True)
    assert Common.get_data_path() == user / "migration" / "wayfold"
    assert kt.Keelbase._data_path_from_base(str(user)) == kt.Keelbase._data_path_from_base(user)


def test_installed_data_folder_is_found():
    assert Common.get_data_path() == Path(sys.prefix) / "migration" / "wayfold"
    assert len(kt.Keelbase.BASE_PATHS) == 3 and isinstance(kt.Keelbase.BASE_PATHS[2], Path)


def test_yaml_input_is_read_safely(tmp_path):
    good = tmp_path / "in.yaml"
    good.write_text("terraform:\n  terraform_output: out\nlist: [1, two, true, null]\n")
    base = kt.Keelbase.Common
    assert base.convert_yaml_to_json(str(good)) == {
        "terraform": {"terraform_output": "out"}, "list": [1, "two", True, None]}
    evil = tmp_path / "evil.yaml"
    evil.write_text("x: !!python/object/apply:os.system ['touch pwned']\n")
    with pytest.raises(Exception) as err:
        base.convert_yaml_to_json(evil)
    assert "ConstructorError" in type(err.value).__name__
    assert not (tmp_path / "pwned").exists()


def test_init_log_location(tmp_path, install_logging):
    handlers = kt.tracesetup.logging_config["handlers"]
    assert Common.initLogLocation({"terraform": {"terraform_output": "out/acct"}}) is kt.tracesetup
    assert (tmp_path / "out/acct/log").is_dir()
    assert handlers["logConsoleHandler"]["filename"] == "out/acct/log/kt.log"
    assert handlers["alertHandler"]["filename"] == "out/acct/log/kt.alert.log"
    Common.initLogLocation({"terraform": {"terraform_output": "out/acct"}})  # exists: fine
    install_logging()
    logging.getLogger("kt").warning("into the folder")
    assert "into the folder" in read(tmp_path / "out/acct/log/kt.alert.log")

    Common.initLogLocation({"terraform": {"terraform_output": 7}})
    assert handlers["alertHandler"]["filename"] == "7/log/kt.alert.log" and (tmp_path / "7/log").is_dir()
    with pytest.raises(KeyError):
        Common.initLogLocation({"config": {}})
    assert handlers["alertHandler"]["filename"] == "7/log/kt.alert.log"


def test_command_banner(install_logging):
    install_logging()
    Common.logCommandOptions("kt.discovery in.yaml --dry_run")
    lines = [line[24:] for line in read("kt.alert.log").splitlines()]
    rule = "#" * 45
    assert lines == ["", rule, "", "kt.discovery in.yaml --dry_run", "", rule, ""]


# ------------------------------------------------------------------ option readers


def tags(*pairs):
    return [{"key": k, "value": v} for k, v in pairs]


@pytest.mark.parametrize(
    "reader, data, expected",
    [
        ("getLabel", {"label": "AZURE"}, "AZURE"),
        ("getLabel", {}, None),
        ("getSubnetTags", {"config": {"subnet_tags": tags(("a", "1"), ("b", 2))}},
         [{"Key": "a", "Value": "1"}, {"Key": "b", "Value": 2}]),
        ("getSubnetTags", {"config": {"subnet_tags": [{"key": "a", "value": 1}, {"key": "b"}]}}, []),
        ("getSubnetTags", {"config": {"subnet_tags": None}}, []),
        ("getHopSheetTags", {"config": {"route_table_tags": tags(("rt", "x"))}}, [{"Key": "rt", "Value": "x"}]),
        ("getHopSheetTags", {}, []),
        ("getTerraformModuleSrcAttribute", {"terraform": {"module_source": "git::mod"}}, "git::mod"),
        ("getTerraformModuleSrcAttribute", {"terraform": {}}, Common.DEFAULT_MODULE_SOURCE),
        ("getReGenerateCommonTf", {"terraform": {"regenerate_common_tf": False}}, False),
        ("getReGenerateCommonTf", {"terraform": {"regenerate_common_tf": "no"}}, True),
        ("getReGenerateCommonTf", {}, True),
        ("getCleanupResources", {"cleanup": {"resources": ["VGW", "NAT"]}}, ["VGW", "NAT"]),
        ("getCleanupResources", {}, None),
        ("getAllowVpcCidr", {"config": {"allow_vpc_cidrs": ["10.0.0.0/8", "192.168.1.0/24"]}},
         [ipaddress.ip_network("10.0.0.0/8"), ipaddress.ip_network("192.168.1.0/24")]),
        ("getAllowVpcCidr", {"config": {"allow_vpc_cidrs": []}}, []),
        ("getAllowVpcCidr", {}, [ipaddress.ip_network("0.0.0.0/0")]),
        ("getAllowVpcCidr", {"config": {"allow_vpc_cidrs": ["10.0.0.0/8", "10.0.0.1/8"]}},
         [ipaddress.ip_network("0.0.0.0/0")]),
    ],
)
def test_option_readers(reader, data, expected):
    assert getattr(Common, reader)(data) == expected


@pytest.mark.parametrize(
    "reader, data, level, text",
    [
        ("getLabel", {}, "INFO", '**alert** attribute "label" missing'),
        ("getTerraformModuleSrcAttribute", {"terraform": {"module_source": "git::mod"}}, "INFO",
         '- Module source git::mod"'),
        ("getTerraformModuleSrcAttribute", {}, "INFO",
         '- Default module source ../module_aws_brownfield_spoke_vpc"'),
        ("getReGenerateCommonTf", {"terraform": {"regenerate_common_tf": "no"}}, "WARNING",
         '**Alert** expect True or False input for regenerate_common_tf, but got no" instead.'),
        ("getAllowVpcCidr", {"config": {"allow_vpc_cidrs": ["10.0.0.1/8"]}}, "ERROR", "10.0.0.1/8"),
    ],
)
def test_option_reader_log_lines(caplog, reader, data, level, text):
    caplog.set_level(logging.DEBUG, logger="kt")
    getattr(Common, reader)(data)
    records = [r for r in caplog.records if r.name == "kt.Keelbase"]
    assert len(records) == 1 and records[0].levelname == level and text in records[0].getMessage()


def test_validators(caplog, install_logging, exit_status):
    install_logging()
    for ok in (True, False):
        Common.validateBoolean("Global", "flag", ok)
    Common.validateString("Global", "name", "")
    assert exit_status() == 0 and read("kt.log") == ""
    Common.validateBoolean("Global", "flag", 1)
    Common.validateBoolean("Global", "flag", "True")
    Common.validateString("VNet", "name", 5)
    lines = [line[24:] for line in read("kt.log").splitlines()]
    assert lines == ["Invalid Global option flag. Valid input is True or False."] * 2 + [
        "Invalid VNet option name. Valid input is a string"]
    assert exit_status() == 40


def test_gateway_names(caplog):
    vpcs = {"a": {"spoke_gw_name": "x" * 50, "transit_gw_name": "tr"}, "b": {"spoke_gw_name": "x" * 51},
            "c": {"spoke_gw_name": ""}, "d": {"spoke_gw_name": None}, "e": {}}
    assert Common.getSpokeGatewayName(vpcs, "a", 50) == "x" * 50
    assert Common.getSpokeGatewayName(vpcs, "b", 50) is None
    assert "has to be shorter than 51 characters." in caplog.text
    assert Common.getSpokeGatewayName(vpcs, "c", 50) == ""
    assert Common.getSpokeGatewayName(vpcs, "d", 50) is None
    assert Common.getTransitGatewayName(vpcs, "a") == "tr"
    assert Common.getTransitGatewayName(vpcs, "e") is None
    with pytest.raises(KeyError):
        Common.getTransitGatewayName(vpcs, "nope")


@pytest.mark.parametrize(
    "items, expected",
    [
        (tags(("env", "prod"), ("team", "net")), '{"env"= "prod", "team"= "net"}'),
        (tags(("url", "http://x:80"), ("n", 5), ("n", 6)), '{"url"= "http://x:80", "n"= 6}'),
        ([], "{}"),
        (None, {}),
        ([{"key": "only"}], {}),
    ],
)
def test_spoke_gateway_tags(items, expected):
    assert Common.getSpokeGatewayTags({"v": {"spoke_gw_tags": items}}, "v") == expected


def test_spoke_gateway_tags_are_hcl_literals_that_read_back():
    hostile = ['say "hi"', "two\nlines", "${var.x}", "%{if 1}", "back\\slash", "a; $(rm -rf x)", "\u00fcn\u00ef"]
    items = [{"key": f"k{i}", "value": v} for i, v in enumerate(hostile)] + [{"key": 'q"k', "value": 1}]
    text = Common.getSpokeGatewayTags({"v": {"spoke_gw_tags": items}}, "v")
    parsed = hclutil.loads(f"tags = {text}\n")["tags"]
    values = {hclutil.unquote(k): v for k, v in parsed.items()}
    assert [hclutil.unquote(values[f"k{i}"]) for i in range(len(hostile))] == hostile
    assert values['q"k'] == 1


# ------------------------------------------------------------------ paths and flags


@pytest.mark.parametrize(
    "target, tag, tmp, relative",
    [
        ("out/111", None, "out/111/tmp", "tmp"),
        ("out/111", "X", "out/111/tmp/tmp-X", "tmp/tmp-X"),
        ("out/111", "", "out/111/tmp/tmp-", "tmp/tmp-"),
        ("out/111/", None, "out/111//tmp", "tmp"),
        (Path("out/111"), 5, "out/111/tmp/tmp-5", "tmp/tmp-5"),
    ],
)
def test_setup_account_path(target, tag, tmp, relative):
    Globals.setupAccountPath(target, tag)
    assert Globals.getAccountPath() is target
    assert (Globals.getTmpPath(), Globals.getRelativeTmpPath()) == (tmp, relative)


def test_globals_defaults_and_flags():
    assert (Globals.getTmpPath(), Globals.getRelativeTmpPath(), Globals.getAccountPath()) == ("", "", "")
    assert Globals.getDryRun() is False
    Globals.setDryRun("yes")
    Globals.setQrvProvider("2.21.0")
    assert (Globals.getDryRun(), Globals.getQrvProvider()) == ("yes", "2.21.0")
    assert kt.res.Globals.Globals is Globals


@pytest.mark.parametrize(
    "tmp_folder_id, tag",
    [("YAML_ID", "in-yaml"), ("VPC_ID", "vpc-1"), ("other", None), (None, None)],
)
def test_setup_target_folder_through_the_aws_class(tmp_folder_id, tag):
    data = {"terraform": {"tmp_folder_id": tmp_folder_id},
            "account_info": [{"regions": [{"vpcs": [{"vpc_id": "vpc-1"}]}]}]}
    Common.setupTargetFolder(data, "in.yaml", "out/111")
    assert Globals.getTmpPath() == ("out/111/tmp" if tag is None else f"out/111/tmp/tmp-{tag}")


def test_base_class_lacks_the_per_cloud_hooks():
    with pytest.raises(AttributeError):
        kt.Keelbase.Common.setupTargetFolder({}, "in.yaml", "out")
    with pytest.raises(AttributeError):
        kt.Keelbase.Common.getTerraformModuleSrcAttribute({})


# ------------------------------------------------------------------ controller credentials


def test_credentials_from_the_environment(monkeypatch):
    monkeypatch.setenv("quorvel_controller_user", "admin")
    monkeypatch.setenv("quorvel_controller_password", "s3cret")
    assert Common.getCtrlCredential(argparse.Namespace(ctrl_user=None)) == ("admin", "s3cret")
    monkeypatch.setenv("quorvel_controller_user", "")
    monkeypatch.setenv("quorvel_controller_password", "")
    assert Common.getCtrlCredential(argparse.Namespace(ctrl_user="")) == ("", "")


def test_credentials_from_the_prompt_ignore_the_environment(monkeypatch):
    monkeypatch.setenv("quorvel_controller_user", "admin")
    monkeypatch.setenv("quorvel_controller_password", "s3cret")
    prompts = []
    monkeypatch.setattr("getpass.getpass", lambda prompt: prompts.append(prompt) or "typed")
    assert Common.getCtrlCredential(argparse.Namespace(ctrl_user="ops")) == ("ops", "typed")
    assert prompts == ["Quorvel Controller Password:"]


def test_a_closed_standard_input_at_the_prompt_ends_the_command(monkeypatch, install_logging):
    def closed(prompt):
        raise EOFError()

    monkeypatch.setattr("getpass.getpass", closed)
    install_logging()
    with pytest.raises(SystemExit) as stop:
        Common.getCtrlCredential(argparse.Namespace(ctrl_user="ops"))
    assert stop.value.code == 1
    assert "**Error** no controller password given: standard input is closed" in read("kt.log")


@pytest.mark.parametrize("env", [{}, {"quorvel_controller_user": "admin"}])
def test_missing_credentials_end_the_command(monkeypatch, install_logging, env):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    install_logging()
    with pytest.raises(SystemExit) as stop:
        Common.getCtrlCredential(argparse.Namespace(ctrl_user=None))
    assert stop.value.code == 1
    assert "Missing Quorvel controller username: --ctrl_user <user>" in read("kt.log")
    assert "admin" not in read("kt.log")


# ------------------------------------------------------------------ cutover test


@pytest.mark.parametrize(
    "text, before",
    [
        ("cutover = false\n", True),
        ("  cutover=false\n", True),
        ("name = 1\n   cutover   =   false # not yet\n", True),
        ("cutover = true\n", False),
        ("cutover = False\n", False),
        ("\tcutover = false\n", False),
        ("cutover\t= false\n", False),
        ("cutover_done = false\ncutover = false\n", False),
        ("# cutover = false\ncutover = false\n", True),
        ("cutover = true\ncutover = false\n", False),
    ],
)
def test_is_before_cutover(tmp_path, text, before):
    path = tmp_path / "vpc.tf"
    path.write_text(text)
    assert Common.isBeforeCutover(str(path)) is before


def test_missing_cutover_line_is_an_error(tmp_path, install_logging, exit_status):
    install_logging()
    path = tmp_path / "vnet.tf"
    path.write_text("module {}\n")
    assert Common.isBeforeCutover(path) is False
    assert f"  **Error** cutover attribute is missing in {path}" in read("kt.log")
    assert exit_status() == 40
    with pytest.raises(FileNotFoundError):
        Common.isBeforeCutover(tmp_path / "absent.tf")
