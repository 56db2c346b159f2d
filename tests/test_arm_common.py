"""The Azure common class: the input file and its type, the option readers,
the credential map and subscription records, folders, banners and lock flags."""
import glob
import ipaddress
import os
import types

import pytest

import kt.arm.groundwork
import kt.tracesetup
from azfixtures import SUB_EAST, SUB_UNLISTED, SUB_WEST, fixture_path
from test_aws_support import lines  # noqa: F401

Common = kt.arm.groundwork.Common


def write(tmp_path, text, name="in.yaml"):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def stops(fn, *args):
    """Runs fn, which must end the process with status 1."""
    with pytest.raises(SystemExit) as ended:
        fn(*args)
    assert ended.value.code == 1


def vnet(name="vnet-app1", prefixes=("10.1.0.0/16",), peerings=None):
    return types.SimpleNamespace(
        name=name,
        location="eastus",
        id="/subscriptions/%s/resourceGroups/rg-net/providers/Microsoft.Network/virtualNetworks/%s" % (SUB_EAST, name),
        address_space=types.SimpleNamespace(address_prefixes=list(prefixes)),
        virtual_network_peerings=peerings,
    )


# ------------------------------------------------------------ class


def test_class_derives_from_the_cross_cloud_common_with_the_azure_constants():
    assert Common.__mro__[1] is kt.Keelbase.Common
    indexes = {k: getattr(Common, k) for k in ("SUB_I", "RG_I", "NSG_I", "RT_I", "VNET_I", "IP_I", "SUBNET_I", "PEER_I")}
    assert indexes == dict(SUB_I=2, RG_I=4, NSG_I=8, RT_I=8, VNET_I=8, IP_I=8, SUBNET_I=10, PEER_I=-1)
    assert list(Common.REGION) == ["westus", "eastus", "centralus", "westus2", "northeurope", "westeurope",
                                   "southeastasia", "japaneast", "chinaeast2", "chinanorth2"]
    assert Common.REGION["southeastasia"] == "South East Asia"
    assert Common.DEFAULT_MODULE_SOURCE == "../module_azure_brownfield_spoke_vnet"
    assert Common.VPC_NAME_MAX_LENGTH == 50
    # The inherited setupTargetFolder reaches the Azure tag.
    Common.setupTargetFolder({"terraform": {"tmp_folder_id": "YAML_ID"}}, "a.yaml", "out/x")
    assert kt.arm.res.Globals.Globals.getTmpPath() == "out/x/tmp/tmp-a-yaml"


# ------------------------------------------------------------ input file


def test_full_fixture_reads_as_written():
    data = Common.convert_yaml_to_json(fixture_path("full"))
    assert data["account_info"][0]["vnets"][0]["spoke_gw_tags"][0] == {"key": "env", "value": "prod"}
    assert data["account_info"][1]["vwan"] == {}
    assert data["terraform"]["tmp_folder_id"] == "VNET_ID"


def test_keys_left_out_of_an_azure_input_take_their_not_given_values():
    data = Common.convert_yaml_to_json(fixture_path("minimal"))
    assert data["config"] == {} and data["cutover"] == {} and data["forerun"] == {}
    assert data["alert"] == {"check_gateway_existence": False}
    assert data["quorvel"]["tf_controller_access"] is None
    assert [data["terraform"][k] for k in ("tmp_folder_id", "tf_cloud", "module_name")] == [None, None, None]
    account = data["account_info"][0]
    assert (account["vwan"], account["hpe"], account["max_hpe_performance"]) == (None, None, None)
    assert all(account["vnets"][0][k] is None for k in ("spoke_gw_size", "hpe", "max_hpe_performance", "inspection", "domain"))
    # The options of a whole traffic switch can be read from it.
    options = {}
    Common.readGlobalConfigOption(data, options)
    assert options["configure_gw_name"] is False and options["check_gateway_existence"] is False
    assert Common.getTmpFolderId(data, "in.yaml") is None


@pytest.mark.parametrize(
    "text, where",
    [
        ("label: AZURE\naccount_info:\n  - subscription_id: 1234\n", "account_info[0].subscription_id"),
        ("label: AZURE\nazure_cred:\n  a: {arm_subscription_id: ['x', 0123]}\n", "azure_cred.a.arm_subscription_id[1]"),
        ("label: AZURE\nazure_cred:\n  quorvel: {arm_directory_id: 12.5}\n", "azure_cred.quorvel.arm_directory_id"),
        ("label: SPAN_ADMIN\nvnet_cidr:\n  - vwan: {subscription_id: 77}\n", "vnet_cidr[0].vwan.subscription_id"),
        ("label: SPAN_ADMIN\nvnet_cidr:\n  - arm_application_id: 5\n", "vnet_cidr[0].arm_application_id"),
    ],
)
def test_an_id_that_yaml_read_as_a_number_is_refused(tmp_path, capsys, text, where):
    stops(Common.convert_yaml_to_json, write(tmp_path, text))
    out = capsys.readouterr().out
    assert out.count("\n") == 1 and "needs " + where + " as text: quote it" in out


@pytest.mark.parametrize(
    "terraform, s3, why",
    [
        ("{terraform_output: ''}", "", "needs a folder at terraform.terraform_output, not an empty value"),
        ("{terraform_output: }", "", "needs a folder at terraform.terraform_output, not an empty value"),
        ("{terraform_output: /}", "", "needs a folder at terraform.terraform_output other than the file-system root"),
        ("{terraform_output: out/../..//../../../..}", "",
         "needs a folder at terraform.terraform_output other than the file-system root"),
        ("{terraform_output: [out]}", "", "needs a folder name at terraform.terraform_output, not ['out']"),
        ("{terraform_output: out}", "s3: {name: b, account: 012345670123, region: r, role_name: x}\n",
         'needs s3.account as text: quote it ("..."), it was read as 1402433619'),
        ("{terraform_output: out}", "s3: {name: b, account: 123456789012, region: r, role_name: x}\n",
         'needs s3.account as text: quote it ("..."), it was read as 123456789012'),
    ],
)
def test_an_azure_input_is_refused_where_the_aws_input_is(tmp_path, capsys, terraform, s3, why):
    """The log folder (terraform_output + /log) is made before anything else:
    an empty or root output folder is refused while the file is read, and so
    is an S3 account that YAML read as a number."""
    path = write(tmp_path, "label: AZURE\nterraform: %s\n%saccount_info: []\n" % (terraform, s3))
    stops(Common.convert_yaml_to_json, path)
    out = capsys.readouterr().out
    assert out.startswith("**Error** YAML File %s %s" % (path, why)) and out.count("\n") == 1


def test_an_azure_input_keeps_a_quoted_s3_account_and_a_plain_output_folder(tmp_path):
    path = write(tmp_path, "label: AZURE\nterraform: {terraform_output: /tmp/out/}\n"
                           "s3: {name: b, account: '012345670123'}\n"
                           "account_info: [{subscription_id: s, vnets: [{vnet_name: v}]}]\n")
    data = Common.convert_yaml_to_json(path)
    assert data["s3"]["account"] == "012345670123" and data["terraform"]["terraform_output"] == "/tmp/out/"


@pytest.mark.parametrize("label, key", [("AZURE", "terraform"), ("AZURE", "log_output"), ("SPAN_ADMIN", "log_output")])
def test_a_home_folder_in_an_azure_input_is_expanded_as_a_shell_would(tmp_path, monkeypatch, label, key):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    body = "terraform: {terraform_output: ~/kt-out}\n" if key == "terraform" else "log_output: ~/kt-out\n"
    data = Common.convert_yaml_to_json(write(tmp_path, "label: %s\n%s" % (label, body)))
    given = data["terraform"]["terraform_output"] if key == "terraform" else data["log_output"]
    assert given == str(tmp_path / "home" / "kt-out")


def test_other_inputs_keep_their_numbers_and_a_broken_file_is_one_line(tmp_path, capsys):
    # The stage command's own file has no Azure label: read as written.
    assert Common.convert_yaml_to_json(write(tmp_path, "subscription_id: 12\n")) == {"subscription_id": 12}
    for text, why in [("label: [unclosed\n", "is not valid YAML"), ("- AZURE\n", "does not hold a map")]:
        stops(Common.convert_yaml_to_json, write(tmp_path, text))
        out = capsys.readouterr().out
        assert why in out and out.count("\n") == 1
    stops(Common.convert_yaml_to_json, str(tmp_path / "absent.yaml"))
    assert "cannot be read" in capsys.readouterr().out


def test_unknown_keys_are_named_once_each_with_a_close_known_key(lines):
    data = Common.convert_yaml_to_json(fixture_path("full"))
    assert Common.warnUnknownKeys(data) == 0 and lines == []
    data["alert"]["check_gateway_existance"] = True
    data["account_info"][0]["vnets"][1]["spoke_gw_nmae"] = "x"
    data["azure_cred"]["east"]["arm_secret"] = "y"
    data["colour"] = "blue"
    data["cleanup"]["resource"] = ["PEERING"]
    assert Common.warnUnknownKeys(data) == 5
    # A key close to a known one is a typo: an ERROR, which fails the run.
    assert lines.at("ERROR") == [
        "  **Warning** unknown key alert.check_gateway_existance is not read, did you mean check_gateway_existence?",
        "  **Warning** unknown key account_info[0].vnets[1].spoke_gw_nmae is not read, did you mean spoke_gw_name?",
        "  **Warning** unknown key cleanup.resource is not read, did you mean resources?",
    ]
    assert lines.at("WARNING") == [
        "  **Warning** unknown key azure_cred.east.arm_secret is not read",
        "  **Warning** unknown key colour is not read",
    ]
    # A key read at another place is named with that place, not a close key of its own.
    del data["alert"]["check_gateway_existance"]
    data["account_info"][0]["spoke_gw_size"] = "Standard_B2ms"
    data["config"]["check_gateway_existence"] = True
    assert Common.warnUnknownKeys(data) == 6
    for line in ("  **Error** key config.check_gateway_existence is not read there: kt reads it at "
                 "alert.check_gateway_existence",
                 "  **Error** key account_info[0].spoke_gw_size is not read there: kt reads it at "
                 "account_info[0].vnets[].spoke_gw_size"):
        assert line in lines.at("ERROR")
    span = Common.convert_yaml_to_json(fixture_path("span_admin"))
    assert Common.warnUnknownKeys(span) == 0
    span["vnet_cidr"][0]["vnet"] = {}
    assert Common.warnUnknownKeys(span) == 1 and lines.at("ERROR")[-1].endswith("did you mean vnets?")


EVERY_ADDRESS = [ipaddress.ip_network("0.0.0.0/0")]


@pytest.mark.parametrize("value, networks, error", [
    ("10.0.0.0/8", [ipaddress.ip_network("10.0.0.0/8")], None),
    (["10.0.0.0/8", "192.168.0.0/16"], [ipaddress.ip_network("10.0.0.0/8"), ipaddress.ip_network("192.168.0.0/16")],
     None),
    ("10.0.0.0/33", EVERY_ADDRESS, "  **Error** allow_vpc_cidrs holds 10.0.0.0/33, which is not a network: "),
    (8, EVERY_ADDRESS, "  **Error** allow_vpc_cidrs is 8, which is neither a CIDR text nor a list of them -- every "
                       "address is allowed"),
    ({"10.0.0.0/8": None}, EVERY_ADDRESS, "  **Error** allow_vpc_cidrs is {'10.0.0.0/8': None}, which is neither a "
                                          "CIDR text nor a list of them -- every address is allowed"),
], ids=["one-text", "list", "text-not-a-network", "number", "map"])
@pytest.mark.parametrize("side", ["azure", "aws"])
def test_allow_vpc_cidrs_as_one_text_or_a_list(lines, value, networks, error, side):
    import kt.groundwork

    common = Common if side == "azure" else kt.groundwork.Common
    assert common.getAllowVpcCidr({"config": {"allow_vpc_cidrs": value}}) == networks
    errors = lines.at("ERROR")
    assert (errors == []) if error is None else (len(errors) == 1 and errors[0].startswith(error))


def misspelled_input(arm, tmp_path):
    """An Azure input that each command takes, with a misspelled key at each
    level: top, section, application, account, VNet entry."""
    from armcmd_kit import credential_section

    cred = credential_section(arm)
    cred["quorvel"]["arm_directory"] = cred["quorvel"]["arm_directory_id"]
    return {
        "label": "AZURE",
        "quorvel": {"controller_ip": "127.0.0.1:9"},
        "terraform": {"terraform_output": str(tmp_path / "out")},
        "config": {"configure_gw_nane": True},
        "azure_cred": cred,
        "forerun": {"default_route_table": "rt-default"},
        "forrun": {},
        "cutover": {"delete_vnet_lok": True},
        "cleanup": {},
        "account_info": [{"subscription_id": SUB_EAST, "account_name": "app", "onboard_acount": True, "vwan": None,
                          "hpe": None,
                          "vnets": [{"vnet_name": "vnet-1", "qvl_cidr": "10.200.1.0/24", "spoke_gw_nane": "gw"}]}],
    }


MISSPELLED = [
    "unknown key config.configure_gw_nane is not read, did you mean configure_gw_name?",
    "unknown key azure_cred.quorvel.arm_directory is not read, did you mean arm_directory_id?",
    "unknown key forrun is not read, did you mean forerun?",
    "unknown key cutover.delete_vnet_lok is not read, did you mean delete_vnet_lock?",
    "unknown key account_info[0].onboard_acount is not read, did you mean onboard_account?",
    "unknown key account_info[0].vnets[0].spoke_gw_nane is not read, did you mean spoke_gw_name?",
]


@pytest.mark.parametrize("command", ["kt.arm.forerun", "kt.arm.cutover", "kt.arm.cleanup"])
def test_each_azure_command_names_the_unknown_keys_of_its_input(arm, tmp_path, command):
    """Once its logging is installed, each command names every key it and the
    others do not read, with the known key it may mean, on the console and in
    the run log."""
    from armcmd_kit import run_command, write_yaml

    arm.add_vnet(SUB_EAST, "rg-1", "vnet-1", ["10.1.0.0/16"], subnets={"app": "10.1.1.0/24"})
    path = write_yaml(tmp_path / "input.yaml", misspelled_input(arm, tmp_path))
    done = run_command(command, ["--yaml_file", path, "--dry_run"], arm, tmp_path,
                       env={"quorvel_controller_user": "admin", "quorvel_controller_password": "x"})
    log = (tmp_path / "out" / "log" / "kt.log").read_text()
    warned = [line.split("**Warning** ", 1)[1] for line in done.stderr.splitlines() if "**Warning** unknown key" in line]
    assert warned == MISSPELLED, done.stderr
    assert all(line in log for line in MISSPELLED)
    assert "Traceback" not in done.stderr
    # Each near miss is an ERROR, and a command that changes a cloud stops
    # there: the setting the key was meant for would not be applied.
    assert done.returncode == 1, done.stderr
    assert "a key close to one that kt reads" in done.stderr
    assert arm.changes() == []


@pytest.mark.parametrize("sample", sorted(glob.glob(os.path.join(os.path.dirname(__file__), "..", "examples", "azure",
                                                                 "*.yaml"))), ids=os.path.basename)
def test_the_azure_samples_use_only_known_keys(sample, lines):
    assert Common.warnUnknownKeys(Common.convert_yaml_to_json(sample)) == 0 and lines == []


@pytest.mark.parametrize("data, shown, label_line", [
    ({"label": "SPAN_ADMIN"}, "SPAN_ADMIN", "**Error** label (at the top of the input) takes AZURE here, got SPAN_ADMIN"),
    ({}, "None", "**Error** the input holds no label: give label: AZURE at its top"),
])
def test_wrong_input_type_names_the_label_and_ends_with_status_1(capsys, data, shown, label_line):
    stops(Common.expectYamlType, data, "AZURE")
    assert capsys.readouterr().out == "**Alert** Expect YAML for AZURE, got %s instead!\n%s\n" % (shown, label_line)


def test_expected_input_type_passes_silently(capsys):
    assert Common.expectYamlType({"label": "AZURE"}, "AZURE") is None
    assert capsys.readouterr().out == ""


# ------------------------------------------------------------ options


BASE = {"quorvel": {"tf_controller_access": "a"}, "terraform": {"tf_cloud": "c", "module_name": "m"},
        "alert": {"check_gateway_existence": True}}


@pytest.mark.parametrize(
    "config, expected, errors",
    [
        ({"configure_gw_name": 1}, [1, False, False, False], ["Invalid Global option configure_gw_name. Valid input is True or False."]),
        ({}, [False] * 4, []),
        ({"configure_gw_name": True, "configure_private_subnet": True, "enable_spoke_split_cidr": False},
         [True, False, False, True], []),
    ],
)
def test_readGlobalConfigOption(lines, config, expected, errors):
    options = {}
    Common.readGlobalConfigOption(dict(BASE, config=config), options)
    assert [options[k] for k in Common.GLOBAL_ATTRIBUTE_LIST] == expected
    assert (options["tf_controller_access"], options["tf_cloud"], options["module_name"]) == ("a", "c", "m")
    assert options["check_gateway_existence"] is True
    assert lines.at("ERROR") == errors


def test_readGlobalConfigOption_without_the_gateway_check_fails_after_the_other_writes():
    options = {}
    with pytest.raises(KeyError):
        Common.readGlobalConfigOption(dict(BASE, config={}, alert={}), options)
    assert len(options) == 7


def vnet_entry(**values):
    entry = dict(spoke_gw_size="Standard_B2ms", hpe=None, max_hpe_performance=None, inspection=None, domain=None)
    entry.update(values)
    return entry


@pytest.mark.parametrize(
    "entry, inherited, expected, error",
    [
        (vnet_entry(hpe=False, max_hpe_performance=False), {"hpe": "true"},
         {"hpe": "false", "max_hpe_performance": "false"}, True),
        (vnet_entry(), {"hpe": "false", "max_hpe_performance": "true"}, {"hpe": "false"}, True),
        (vnet_entry(max_hpe_performance=True), {"hpe": "none"}, {"hpe": "none", "max_hpe_performance": "true"}, False),
        (vnet_entry(spoke_gw_size="", inspection=True, domain="prod"), {"hpe": "true"},
         {"inspection": "true", "domain": "prod", "qvl_gw_size": None}, False),
        (vnet_entry(spoke_gw_name="g" * 51, spoke_gw_tags=[{"key": "env", "value": "prod"}], transit_gw_name="t"),
         {"hpe": "true"}, {"spoke_gw_name": None, "transit_gw_name": "t", "spoke_gw_tags": '{"env"= "prod"}',
                           "qvl_gw_size": "Standard_B2ms", "inspection": None}, False),
    ],
)
def test_readVnetOption(lines, entry, inherited, expected, error):
    options = dict(inherited)
    Common.readVnetOption({"vnet-app1": entry}, vnet(), options)
    for key, value in expected.items():
        if key == "qvl_gw_size" and value is None:
            assert key not in options
        else:
            assert options[key] == value, key
    conflict = "  **Error** max_hpe_performance can only be set when hpe is set to True"
    assert (conflict in lines.at("ERROR")) is error


def test_readVnetOption_needs_the_subscription_hpe_and_the_entry_keys():
    with pytest.raises(KeyError):
        Common.readVnetOption({"vnet-app1": vnet_entry()}, vnet(), {})
    with pytest.raises(KeyError):
        Common.readVnetOption({"vnet-app1": {"spoke_gw_size": "s"}}, vnet(), {"hpe": "true"})


@pytest.mark.parametrize(
    "data, expected, error",
    [
        ({"SECTION": {"delete_vnet_lock": True}}, True, False),
        ({"SECTION": {"delete_vnet_lock": False}}, False, False),
        ({"SECTION": {"delete_vnet_lock": 1}}, False, True),
        ({"SECTION": {"delete_vnet_lock": "true"}}, False, True),
        ({"SECTION": {}}, False, False),
        ({"SECTION": None}, False, False),
        ({}, False, False),
    ],
)
@pytest.mark.parametrize("reader, section", [("getSWDeleteVnetLock", "cutover"), ("getCUDeleteVnetLock", "cleanup")])
def test_lock_flags(lines, reader, section, data, expected, error):
    data = {section if k == "SECTION" else k: v for k, v in data.items()}
    other = "cleanup" if section == "cutover" else "cutover"
    data[other] = {"delete_vnet_lock": not expected}  # the other command's flag is not read
    assert getattr(Common, reader)(data) is expected
    assert lines.at("ERROR") == (["**Error** expect a boolean value for delete_vnet_lock, False by default"] if error else [])


@pytest.mark.parametrize(
    "data, expected",
    [({"cutover": {"transit_peerings": {"a": "b"}}}, {"a": "b"}), ({"cutover": {"transit_peerings": None}}, {}),
     ({"cutover": {}}, {}), ({}, {})],
)
def test_getTransitPeeringMap(data, expected):
    assert Common.getTransitPeeringMap(data) == expected


@pytest.mark.parametrize("data", [{"cutover": None}, {"cutover": {"transit_peerings": ["a", "b"]}}])
def test_a_transit_peering_section_of_another_kind_stops_the_run(lines, data):
    stops(Common.getTransitPeeringMap, data)
    assert len(lines.at("ERROR")) == 1 and "cutover" in lines.at("ERROR")[0]


def test_single_value_readers(lines):
    data = Common.convert_yaml_to_json(fixture_path("full"))
    assert Common.getControllerPrivateIp(data) == "10.255.0.10"
    assert Common.getForerunDefaultHopSheet(data) == "default-rt"
    assert Common.getArmAccountName(data) == "azure-ops"
    assert lines == []
    assert Common.getControllerPrivateIp({}) is None and Common.getForerunDefaultHopSheet({"forerun": None}) is None
    assert Common.getArmAccountName({"terraform": {}}) == "RadovOdi"
    assert lines.at("ERROR") == ["**Error** failed to read account name from yaml. Use default RadovOdi"]


@pytest.mark.parametrize(
    "accounts, s3, expected",
    [
        ([{"subscription_id": "s", "onboard_account": False}, {"subscription_id": "s", "onboard_account": True}], False, True),
        ([{"subscription_id": "s"}, {"subscription_id": "t", "onboard_account": True}], False, False),
        ([{"subscription_id": "s"}], "true", False),
        ([{"subscription_id": "s"}], True, True),
    ],
)
def test_isMainTfRequired(accounts, s3, expected):
    data = {"account_info": accounts, "terraform": {"enable_s3_backend": s3}}
    assert Common.isMainTfRequired(data, "s") is expected


@pytest.mark.parametrize(
    "account, expected, error",
    [
        ({"subscription_id": "s", "account_name": "prod"}, "prod", None),
        ({"subscription_id": "s", "account_name": 7}, None, "**Error** expect 'account_name' to be a string but got 7"),
        ({"subscription_id": "s"}, None, "**Error** missing 'account_name' for s in 'account_info'"),
    ],
)
def test_getAccountName(lines, account, expected, error):
    assert Common.getAccountName(account) == expected
    assert lines.at("ERROR") == ([error] if error else [])


# ------------------------------------------------------------ credential map


def app(**extra):
    entry = {"arm_application_secret_env": "ENV_" + extra.pop("tag", "Q"), "arm_application_id": "app",
             "arm_directory_id": "dir"}
    entry.update(extra)
    return entry


def test_credential_map_of_the_full_fixture():
    data = Common.convert_yaml_to_json(fixture_path("full"))
    creds = Common.getAzureSubscriptionInfo(data)
    assert list(creds) == ["quorvel", SUB_EAST, SUB_WEST]
    assert creds["quorvel"] == {"secret_env": "KT_TEST_ARM_SECRET_QUORVEL", "secret_data_src": "",
                                "app_id": "0a0a0a0a-0000-4000-8000-00000000000a",
                                "dir_id": "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa", "sub_id": "quorvel", "apps": "quorvel"}
    assert list(creds[SUB_EAST]) == ["secret_env", "secret_data_src", "app_id", "dir_id", "sub_id", "apps"]
    assert (creds[SUB_EAST]["secret_data_src"], creds[SUB_EAST]["apps"]) == ("vault-east", "east")


def test_credential_map_later_application_wins_and_only_exact_quorvel_is_default():
    creds = Common.getAzureSubscriptionInfo({"azure_cred": {
        "first": app(tag="1", arm_subscription_id=["s1", "s2", "s1"]),
        "second": app(tag="2", arm_subscription_id=["s2"]),
        "empty": {"arm_subscription_id": []},
        "Quorvel": app(tag="3", arm_subscription_id=["s3"]),
    }})
    assert list(creds) == ["s1", "s2", "s3"]
    assert (creds["s2"]["apps"], creds["s2"]["secret_env"]) == ("second", "ENV_2")
    assert creds["s3"]["apps"] == "Quorvel"


@pytest.mark.parametrize(
    "data, message",
    [
        ({}, "**Error** YAML missing 'azure_cred' definition"),
        ({"azure_cred": None}, "**Error** YAML missing 'azure_cred' definition"),
        ({"azure_cred": ["quorvel"]}, "**Error** YAML missing 'azure_cred' definition"),
        ({"azure_cred": {"east": app(arm_subscription_id="s1")}},
         "**Error** YAML azure_cred: 'east' arm_subscription_id - list of subscription Id strings expected"),
        ({"azure_cred": {"east": app()}}, "**Error** YAML azure_cred: 'east' missing 'arm_subscription_id'"),
        ({"azure_cred": {"east": {"arm_subscription_id": ["s"], "arm_application_secret_env": "E",
                                  "arm_application_id": "a"}}},
         "**Error** YAML azure_cred: 'east' missing 'arm_directory_id'"),
        ({"azure_cred": {"quorvel": {"arm_application_id": "a"}}},
         "**Error** YAML azure_cred: 'quorvel' missing 'arm_application_secret_env'"),
        ({"azure_cred": {"quorvel": None}}, "**Error** YAML azure_cred: 'quorvel' missing 'arm_application_secret_env'"),
    ],
)
def test_faulty_azure_cred_ends_with_status_1(lines, data, message):
    stops(Common.getAzureSubscriptionInfo, data)
    assert lines.at("ERROR") == [message]


def test_span_admin_and_older_credential_maps():
    span = Common.convert_yaml_to_json(fixture_path("span_admin"))
    creds = Common.getVnetCidrSubscriptionInfo(span)
    assert list(creds) == [SUB_EAST, SUB_WEST]
    assert creds[SUB_EAST] == {"secret_env": "KT_TEST_ARM_SECRET_EAST2", "app_id": "0d0d0d0d-0000-4000-8000-00000000000d",
                               "dir_id": "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"}
    assert Common.getVnetCidrSubscriptionInfo({"vnet_cidr": []}) == {}
    older = {"terraform": {"azurerm": [dict(arm_subscription_id="s", arm_application_secret_env="E",
                                            arm_application_id="a", arm_directory_id="d", alias="al", account_name="n")]}}
    assert Common.getAzurermSubscriptionInfo(older) == {
        "s": {"secret_env": "E", "app_id": "a", "dir_id": "d", "alias": "al", "account_name": "n", "sub_id": "s"}}


@pytest.mark.parametrize(
    "data, message",
    [
        ({"label": "SPAN_ADMIN"}, "**Error** YAML missing 'vnet_cidr'"),
        ({"vnet_cidr": [{"arm_subscription_id": "s", "arm_application_secret_env": "E", "arm_application_id": "a"}]},
         "**Error** YAML vnet_cidr[0] missing 'arm_directory_id'"),
    ],
)
def test_faulty_span_admin_credentials_end_with_status_1(lines, data, message):
    stops(Common.getVnetCidrSubscriptionInfo, data)
    assert lines.at("ERROR") == [message]


CREDS = {"quorvel": {"app_id": "q", "sub_id": "quorvel", "apps": "quorvel"}, "s1": {"app_id": "one", "sub_id": "s1"}}


@pytest.mark.parametrize(
    "creds, sub, account, expected",
    [
        (CREDS, "s1", None, {"app_id": "one", "sub_id": "s1"}),
        (CREDS, "s9", None, {"app_id": "q", "sub_id": "s9", "apps": "quorvel"}),
        ({"s1": CREDS["s1"]}, "s9", {"account_name": "n"}, None),
        (CREDS, "s1", {"account_name": "n", "tf_provider_alias": "al"},
         {"app_id": "one", "sub_id": "s1", "account_name": "n", "alias": "al"}),
        (CREDS, "s1", {"account_name": "n"}, {"app_id": "one", "sub_id": "s1", "account_name": "n", "alias": "n"}),
        (CREDS, "s1", {"tf_provider_alias": "al"}, {"app_id": "one", "sub_id": "s1", "alias": "al"}),
        (CREDS, "s1", {}, {"app_id": "one", "sub_id": "s1"}),
    ],
)
def test_getSubscription(creds, sub, account, expected):
    before = {k: dict(v) for k, v in creds.items()}
    record = Common.getSubscription(creds, sub, account)
    assert record == expected
    assert creds == before  # the map and its entries are never changed
    if record is not None:
        assert all(record is not entry for entry in creds.values())


# ------------------------------------------------------------ folders


RECORD = {"sub_id": "s1", "account_name": "prod"}


@pytest.mark.parametrize(
    "terraform, expected, error",
    [
        ({"account_folder": "Name"}, "out/prod", None),
        ({"account_folder": "ID"}, "out/s1", None),
        ({}, "out/s1", None),
        ({"account_folder": "alias"}, "out/s1", "alias"),
        ({"account_folder": None}, "out/s1", "None"),
        ({"account_folder": "name", "terraform_output": "out/"}, "out//prod", None),
    ],
)
def test_getTargetLocation(lines, terraform, expected, error):
    data = {"terraform": dict({"terraform_output": "out"}, **terraform)}
    assert Common.getTargetLocation(RECORD, data) == expected
    message = "**Error** unknown account_folder value: %s, use default subscription ID as folder name" % error
    assert lines.at("ERROR") == ([message] if error else [])


@pytest.mark.parametrize(
    "record, data, message",
    [
        ({"sub_id": "s1"}, {"terraform": {"terraform_output": "o", "account_folder": "name"}},
         "**Error** account_folder is name but subscription s1 has no 'account_name' in 'account_info'"),
        (RECORD, {"terraform": {}}, "**Error** YAML missing 'terraform.terraform_output'"),
        (RECORD, {"terraform": {"terraform_output": ""}}, "**Error** YAML 'terraform.terraform_output' must name a folder, not "),
        (RECORD, {"terraform": {"terraform_output": "/"}},
         "**Error** YAML 'terraform.terraform_output' must name a folder other than the file-system root, not /"),
        ({"sub_id": "s1", "account_name": "../up"}, {"terraform": {"terraform_output": "o", "account_folder": "name"}},
         "**Error** account_name '../up' of subscription s1 cannot name an account folder"),
        ({"sub_id": ".."}, {"terraform": {"terraform_output": "o"}},
         "**Error** subscription id '..' cannot name an account folder"),
    ],
)
def test_getTargetLocation_without_what_it_needs_stops_the_run(lines, record, data, message):
    stops(Common.getTargetLocation, record, data)
    assert lines.at("ERROR") == [message]


@pytest.mark.parametrize(
    "mode, file, expected",
    [
        ("VNET_ID", "in.yaml", "vnet-a"),
        ("vnet_id", "in.yaml", None),
        ("YAML_ID", "/tmp/discovery.yaml", "/tmp/discovery-yaml"),
        ("YAML_ID", "a.b.yaml", "a-b-yaml"),
        ("other", "in.yaml", None),
        (None, "in.yaml", None),
    ],
)
def test_getTmpFolderId(mode, file, expected):
    data = {"terraform": {"tmp_folder_id": mode}, "account_info": [{"vnets": [{"vnet_name": "vnet-a"}, {"vnet_name": "b"}]}]}
    assert Common.getTmpFolderId(data, file) == expected


def test_a_vnet_name_that_is_not_one_folder_name_cannot_tag_the_tmp_folder(lines):
    data = {"terraform": {"tmp_folder_id": "VNET_ID"}, "account_info": [{"vnets": [{"vnet_name": "a/../../.."}]}]}
    stops(Common.getTmpFolderId, data, "in.yaml")
    assert lines.at("ERROR") == ["**Error** vnet_name 'a/../../..' cannot name the tmp folder"]


def test_getTmpFolderId_needs_its_key_and_with_VNET_ID_a_first_vnet():
    with pytest.raises(KeyError):
        Common.getTmpFolderId({"terraform": {}}, "in.yaml")
    with pytest.raises(IndexError):
        Common.getTmpFolderId({"terraform": {"tmp_folder_id": "VNET_ID"}, "account_info": []}, "in.yaml")


def test_intLogLocationSpanAdmin(tmp_path, lines):
    module = Common.intLogLocationSpanAdmin({"log_output": "runs/a"})
    assert module is kt.tracesetup
    assert os.path.isdir("runs/a/log")
    handlers = kt.tracesetup.logging_config["handlers"]
    assert handlers["logConsoleHandler"]["filename"] == "runs/a/log/kt.log"
    assert handlers["alertHandler"]["filename"] == "runs/a/log/kt.alert.log"
    (tmp_path / "runs/a/log/keep").write_text("x")
    Common.intLogLocationSpanAdmin({"log_output": "runs/a"})
    assert os.listdir("runs/a/log") == ["keep"]
    stops(Common.intLogLocationSpanAdmin, {"vnet_cidr": []})
    stops(Common.intLogLocationSpanAdmin, {"log_output": None})
    assert lines.at("ERROR") == ["**Error** YAML missing 'log_output'",
                                 "**Error** YAML 'log_output' must name a folder, not None"]


def test_getLogFolder(lines):
    assert Common.getLogFolder({"log_output": "x"}) == "x"
    assert Common.getLogFolder({}) == "./"
    assert lines.at("WARNING") == ['**Alert** output folder attribute log_output not defined, default to "./"']


@pytest.mark.parametrize("entry", [{}, {"vnets": None}, {"vnets": {}}, {"vnets": 5}])
def test_getSubscriptionVnets_without_vnets_is_a_new_empty_map(entry):
    first = Common.getSubscriptionVnets(entry)
    assert first == {} and first is not Common.getSubscriptionVnets(entry)


def test_getSubscriptionVnets_gives_the_entry_map_itself():
    vnets = {"a": "10.0.0.0/24"}
    assert Common.getSubscriptionVnets({"vnets": vnets}) is vnets


# ------------------------------------------------------------ banners


def test_banners(lines):
    Common.logSubscription(SUB_UNLISTED)
    Common.logVnetHeader(vnet(prefixes=("10.1.0.0/16", "10.2.0.0/16")))
    Common.logHopSheetHeader()
    plus, dash = "+" * 45, "-" * 45
    assert lines == [("WARNING", m) for m in ["", plus, "", "    Subscription ID :  " + SUB_UNLISTED, "", plus, ""]] + [
        ("INFO", m) for m in ["", dash, "", "    Vnet Name : vnet-app1", "    CIDRs     : ['10.1.0.0/16', '10.2.0.0/16']",
                              "    Region    : eastus", "    RG        : rg-net", "", dash, ""]
    ] + [("INFO", m) for m in ["", dash, "", "    Route Tables", "", dash, ""]]
