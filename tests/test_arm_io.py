"""The Azure account writer ArmIO: its records, the account folder, the
per-VNet files and the association files, checked against golden files and
against what Terraform, JSON and the shell read from them."""
import difflib
import io
import json
import logging
import os
import shutil
from pathlib import Path

import pytest
from azure.mgmt.network.models import Route as SdkRoute

import kt.arm.io
from azfixtures import arm_secrets, fixture_path  # noqa: F401 (arm_secrets is a fixture)
from kt.arm.groundwork import Common
from kt.arm.hopsheet import HopSheet
from kt.arm.hopsheets import HopSheets
from kt.arm.route import Route
from tfkit import HOSTILE, blocks, generated_files, hcl_read, needs_terraform, script_words, terraform_init

A = kt.arm.io.ArmIO
GOLDEN = Path(__file__).parent / "golden" / "arm_io"
ACC = "out/acct"
SUB = "/subscriptions/0000-1111/resourceGroups/rg-app/providers/Microsoft.Network"
TEMPLATES = Path(str(A.KtPath)) / "vpc_template"


def read(path):
    return Path(path).read_text()


def write(path, text):
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).write_text(text)


@pytest.fixture
def io_(monkeypatch):
    """The writer with its class state put back after the test."""
    for name in ("DryRun", "base", "KtPath"):
        monkeypatch.setattr(A, name, getattr(A, name))
    return A


def vnet(name="vnet1", rt_names=("rt-app",)):
    """The route-table collection of a small VNet: each table with a route to
    a firewall, one to the internet and an RFC1918 route the filter drops."""
    hs = HopSheets(name)
    for rt in rt_names:
        t = HopSheet(rt, {"env": "prod"})
        t.setRegion("eastus")
        for dest, target, hop in (("10.1.0.0/16", "10.0.0.4", "VirtualAppliance"),
                                  ("0.0.0.0/0", None, "Internet"), ("10.0.0.0/8", "10.0.0.4", "VirtualAppliance")):
            t.add(Route(SdkRoute(name=f"to-{hop.lower()}", address_prefix=dest, next_hop_type=hop,
                                 next_hop_ip_address=target)))
        hs.add(t)
    return hs


def vnet_map(name, **extra):
    data = {"vpc_id": name, "region": "eastus", "route_tables": HopSheets(name).getVariableName(),
            "module_source": "../module_azure_brownfield_spoke_vnet", "resource_group": "rg-app", "provider": "app"}
    data.update(extra)
    return data


def association(vnet_name="vnet1", subnet="web", table="vnet1-rt-app", main_index=None, **extra):
    # The VNet's module is labelled as a Terraform name: "vnet.db" as vnet_db.
    label = vnet_name.replace(".", "_")
    if main_index is None:
        ref = f'module.{label}.azurerm_route_table_quorvel_managed["{table}"].id'
    else:
        table = f"{vnet_name}-main-{main_index + 1}"
        ref = f"module.{label}.azurerm_route_table_quorvel_managed_main[{main_index}].id"
    data = {
        "vnet_name": vnet_name,
        "subnet_id": f"{SUB}/virtualNetworks/{vnet_name}/subnets/{subnet}",
        "subnet_ref": "azurerm_subnet." + f"{vnet_name}_{subnet}".replace(".", "_") + ".id",
        "route_table_id": f"{SUB}/routeTables/{table}",
        "route_table_ref": ref,
        "rname": f"{vnet_name}_{subnet}_{table}".replace(".", "_"),
        "provider": "app",
    }
    data.update(extra)
    return data


def subscription(alias, sub_id):
    return {"secret_env": "APP_SECRET", "app_id": "00000000-aaaa", "dir_id": "11111111-bbbb", "alias": alias,
            "account_name": alias, "sub_id": sub_id}


def write_account(io_, base=ACC, tfvars=None, providers=None, records=None, db_name="vnet.db", **vnet1):
    """What one run writes for an account: the folder, the input copy, the
    tfvars, two subscriptions' providers, vnet1 with text tfvars and
    vnet.db (a name with a dot) with JSON tfvars, then the associations."""
    write("input.yaml", "azure_cred: {}\n")
    io_.setupAccountFolder(base)
    io_.copyYaml(base, "input.yaml")
    io_.generateTfVars(tfvars or {"controller_ip": "10.255.0.10", "account_name": "azure-app"})
    for record in providers or (subscription("app", "0000-1111"), subscription("db", "2222-3333")):
        io_.updateProvidersTf(record)
    io_.generateVpcTf(vnet_map("vnet1", **vnet1))
    io_.hopSheetsToHcl("eastus", "vnet1", vnet("vnet1", ("rt-app", "rt-web")))
    io_.generateVpcTf(vnet_map(db_name, provider="db"))
    io_.hopSheetsToDict("eastus", db_name, vnet(db_name))
    io_.initCutoverTf(base)
    for record in records or (association(), association(subnet="app", main_index=0)):
        io_.createSubnetAssociationTf(record)
    io_.createMainRtbAssociationTf(association(subnet="gw", main_index=1))


# ---------------------------------------------------------------- module and class


def test_import_without_data_folder_fails(python_run):
    done = python_run("""
        import kt.Keelbase
        kt.Keelbase.BASE_PATHS = []
        for attempt in range(2):
            try:
                import kt.arm.io
                print("imported")
            except ImportError as e:
                print("failed:", e.__cause__)
    """)
    assert done.stdout.splitlines() == ["failed: Wayfold data directory could not be found."] * 2, done.stderr


def test_fresh_class(python_run):
    done = python_run("""
        from kt.arm.io import ArmIO
        print(ArmIO.DryRun, repr(ArmIO.base), ArmIO.KtPath.name)
        ArmIO.setDryRun(); ArmIO.setDryRun()
        print(ArmIO.DryRun)
    """)
    assert done.stdout.splitlines() == ["False '' wayfold", "True"], done.stderr


# ---------------------------------------------------------------- JSON records


def test_records_missing_read_as_fresh_empty_maps(io_):
    assert io_.readJsonInfo("rt.json") == {}
    first = io_.readTgwRouteInfo()
    assert first == {"static": {}, "propagated": {}} and list(first) == ["static", "propagated"]
    first["static"]["x"] = 1
    assert io_.readTgwRouteInfo() == {"static": {}, "propagated": {}}


def test_records_are_written_as_json_and_read_back(io_):
    record = {"static": {"tgw-1": {"rtb": ["10.0.0.0/8"]}}, "propagated": {}, "é": []}
    io_.storeTgwRouteInfo(record)
    text = read("aws-tgw-route-info.json")
    assert text == json.dumps(record, indent=2) and not text.endswith("\n") and "\\u00e9" in text
    assert io_.readTgwRouteInfo() == record
    os.makedirs("sub")
    io_.storeJsonInfo("sub/rt.json", {})
    assert read("sub/rt.json") == "{}" and io_.readJsonInfo("sub/rt.json") == {}
    write("bad.json", "{")
    with pytest.raises(ValueError):
        io_.readJsonInfo("bad.json")


def test_records_are_replaced_whole_or_not_at_all(io_):
    io_.storeJsonInfo("rt.json", {"kept": True})
    io_.storeTgwRouteInfo({"static": {"kept": 1}, "propagated": {}})
    with pytest.raises(TypeError):
        io_.storeJsonInfo("rt.json", {"bad": object()})
    with pytest.raises(TypeError):
        io_.storeTgwRouteInfo({"static": {1, 2}, "propagated": {}})
    with pytest.raises(ValueError):
        io_.storeJsonInfo("rt.json\0.new", {"other": True})
    assert io_.readJsonInfo("rt.json") == {"kept": True}
    assert io_.readTgwRouteInfo()["static"] == {"kept": 1}
    assert sorted(os.listdir(".")) == ["aws-tgw-route-info.json", "rt.json"]


def test_dry_run_skips_the_route_record_only(io_):
    io_.setDryRun()
    io_.storeTgwRouteInfo({"static": {}, "propagated": {}})
    io_.storeJsonInfo("rt.json", {"a": 1})
    assert os.listdir(".") == ["rt.json"]


@pytest.mark.parametrize("present, dry, ends", [(True, False, True), (True, True, False), (False, False, False)])
def test_check_route_record(io_, caplog, present, dry, ends):
    if present:
        write("aws-tgw-route-info.json", "{}")
    if dry:
        io_.setDryRun()
    caplog.set_level(logging.INFO, logger="kt.arm.io")
    if ends:
        with pytest.raises(SystemExit) as stop:
            io_.checkTgwRouteInfo()
        assert stop.value.code == 1
        assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
            ("kt.arm.io", "INFO",
             "Please remove or backup the last aws-tgw-route-info.json before re-running traffic_switch.")]
    else:
        assert io_.checkTgwRouteInfo() is None and not caplog.records


# ---------------------------------------------------------------- account folder


def test_account_folder_copies_the_four_files(io_):
    write(f"{ACC}/keep.tf", "# mine\n")
    write(f"{ACC}/variables.tf", "earlier\n")
    io_.setupAccountFolder(ACC)
    assert io_.base == ACC
    for name in ("versions.tf", "main.tf", "variables.tf", "providers.tf"):
        assert read(f"{ACC}/{name}") == read(TEMPLATES / name)
    assert read(f"{ACC}/keep.tf") == "# mine\n"
    io_.setupAccountFolder("deep/er/acct")
    assert sorted(os.listdir("deep/er/acct")) == ["main.tf", "providers.tf", "variables.tf", "versions.tf"]


def test_copy_yaml_relative_and_absolute(io_, tmp_path):
    write("input.yaml", "a: 1\n")
    write(str(tmp_path / "elsewhere" / "abs.yaml"), "b: 2\n")
    io_.copyYaml(ACC, "input.yaml")
    assert read(f"{ACC}/discovery.yaml") == "a: 1\n" and io_.base == ACC
    io_.copyYaml("other", str(tmp_path / "elsewhere" / "abs.yaml"))
    assert read("other/discovery.yaml") == "b: 2\n"
    with pytest.raises(FileNotFoundError):
        io_.copyYaml(ACC, "missing.yaml")


def test_variables_and_providers_are_appended(io_):
    io_.setupAccountFolder(ACC)
    io_.updateVariablesTf("route_tables_vnet1")
    io_.updateVariablesTf("route_tables_vnet1")
    assert read(f"{ACC}/variables.tf") == read(TEMPLATES / "variables.tf") + 'variable "route_tables_vnet1" {}\n' * 2
    io_.updateProvidersTf(subscription("app", "0000-1111"))
    providers = read(f"{ACC}/providers.tf")
    assert providers.startswith(read(TEMPLATES / "providers.tf") + '\nprovider "azurerm" {\n')
    azurerm = [p["azurerm"] for p in hcl_read(providers)["provider"] if "azurerm" in p]
    assert azurerm == [{"alias": "app", "subscription_id": "0000-1111", "tenant_id": "11111111-bbbb",
                        "client_id": "00000000-aaaa", "features": [{}]}]
    assert "APP_SECRET" not in providers


def test_nothing_is_written_without_an_account_folder(io_, tmp_path):
    hs = vnet()
    writers = [
        lambda: io_.hopSheetsToHcl("eastus", "vnet1", hs),
        lambda: io_.hopSheetsToDict("eastus", "vnet1", hs),
        lambda: io_.generateVpcTf(vnet_map("vnet1")),
        lambda: io_.generateTfVars({"controller_ip": "x", "account_name": "y"}),
        lambda: io_.updateVariablesTf("route_tables_vnet1"),
        lambda: io_.updateProvidersTf(subscription("app", "1")),
        lambda: io_.createSubnetAssociationTf(association()),
        lambda: io_.createMainRtbAssociationTf(association()),
    ]
    for base in ("", "/", "//"):
        io_.base = base
        for writer in writers:
            with pytest.raises(ValueError, match="not written"):
                writer()
        for setter in (io_.setupAccountFolder, io_.initCutoverTf, lambda b: io_.copyYaml(b, "x.yaml")):
            with pytest.raises(ValueError, match="nothing written"):
                setter(base)
    assert list(generated_files(".")) == []


# ---------------------------------------------------------------- per-VNet files


def test_route_table_tfvars_one_form_replaces_the_other(io_):
    io_.setupAccountFolder(ACC)
    hs = vnet()
    stem = f"{ACC}/aws-eastus-vnet1.auto.tfvars"
    io_.hopSheetsToHcl("eastus", "vnet1", hs)
    text = read(stem)
    buffer = io.StringIO()
    hs.toHcl(buffer)
    assert text == buffer.getvalue()
    io_.hopSheetsToDict("eastus", "vnet1", hs)
    assert not os.path.exists(stem)
    assert read(stem + ".json") == json.dumps(hs.toDict(), indent=2)
    io_.hopSheetsToHcl("eastus", "vnet1", hs)
    assert read(stem) == text and not os.path.exists(stem + ".json")


def test_route_table_tfvars_are_replaced_whole_or_not_at_all(io_):
    io_.setupAccountFolder(ACC)
    io_.hopSheetsToHcl("eastus", "vnet1", vnet())
    io_.hopSheetsToDict("eastus", "vnet2", vnet("vnet2"))
    before = {n: read(f"{ACC}/{n}") for n in os.listdir(ACC)}
    broken = vnet()
    broken.get("rt-app").setRegion("uksouth")
    with pytest.raises(KeyError):
        io_.hopSheetsToHcl("eastus", "vnet1", broken)
    unserialisable = vnet("vnet2")
    unserialisable.get("rt-app").tags["bad"] = object()
    with pytest.raises(TypeError):
        io_.hopSheetsToDict("eastus", "vnet2", unserialisable)
    assert {n: read(f"{ACC}/{n}") for n in os.listdir(ACC)} == before


def test_vnet_file_and_its_variable(io_):
    io_.setupAccountFolder(ACC)
    io_.generateVpcTf(vnet_map("vnet1"))
    call = blocks(hcl_read(read(f"{ACC}/aws-eastus-vnet1.tf")), "module")["vnet1"]
    assert call["route_tables"] == "${var.route_tables_vnet1}" and call["providers"] == {"azurerm": "${azurerm.app}"}
    assert call["vnet_name"] == "vnet1" and call["region"] == "eastus" and call["resource_group"] == "rg-app"
    assert read(f"{ACC}/variables.tf").endswith('}\nvariable "route_tables_vnet1" {}\n')

    variables = read(f"{ACC}/variables.tf")
    data = vnet_map("vnet2")
    del data["route_tables"]
    with pytest.raises(KeyError):
        io_.generateVpcTf(data)
    assert read(f"{ACC}/variables.tf") == variables and not os.path.exists(f"{ACC}/aws-eastus-vnet2.tf")


def test_two_vnets_of_one_module_label_are_named(io_, caplog):
    """Terraform refuses a folder with two module blocks of one label: the
    writer names both VNets and the label, and goes on writing."""
    caplog.set_level(logging.INFO, logger="kt.arm.io")
    io_.setupAccountFolder(ACC)
    for name, region in (("vnet.a", "eastus"), ("vnet-b", "eastus"), ("vnet_a", "eastus"), ("vnet-b", "westus"),
                         ("vnet.a", "eastus")):
        io_.generateVpcTf(vnet_map(name, region=region))

    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert errors == [
        "  **Error** vnet vnet_a (eastus) and vnet vnet.a (eastus) both give the Terraform module label vnet_a: "
        "Terraform refuses the folder " + ACC + " until one is renamed",
        "  **Error** vnet vnet-b (westus) and vnet vnet-b (eastus) both give the Terraform module label vnet-b: "
        "Terraform refuses the folder " + ACC + " until one is renamed",
    ]
    assert sorted(n for n in os.listdir(ACC) if n.startswith("aws-")) == [
        "aws-eastus-vnet-b.tf", "aws-eastus-vnet.a.tf", "aws-eastus-vnet_a.tf", "aws-westus-vnet-b.tf"]
    # A folder set up again (the next run) starts with no label taken.
    caplog.clear()
    io_.setupAccountFolder(ACC)
    io_.generateVpcTf(vnet_map("vnet_a"))
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]


def test_vnet_file_missing_key_after_rendering(io_, tmp_path):
    """A template that does not name route_tables: the VNet file is written,
    variables.tf is left alone."""
    data_folder = tmp_path / "data"
    shutil.copytree(TEMPLATES, data_folder / "vpc_template")
    (data_folder / "vpc_template" / "vpc_id.tf").write_text("# ${vpc_id}\n")
    io_.KtPath = data_folder
    io_.setupAccountFolder(ACC)
    with pytest.raises(KeyError):
        io_.generateVpcTf({"vpc_id": "vnet1", "region": "eastus"})
    assert read(f"{ACC}/aws-eastus-vnet1.tf") == "# vnet1\n"
    assert read(f"{ACC}/variables.tf") == read(TEMPLATES / "variables.tf")


@pytest.mark.parametrize("region, vnet_id", [("../x", "vnet1"), ("eastus", "a/b"), ("eastus", ".."), ("", "v"),
                                             ("eastus", "")])
def test_region_and_vnet_id_are_one_file_name_part(io_, region, vnet_id):
    io_.setupAccountFolder(ACC)
    before = sorted(generated_files("."))
    hs = vnet()
    for writer in (lambda: io_.hopSheetsToHcl(region, vnet_id, hs), lambda: io_.hopSheetsToDict(region, vnet_id, hs),
                   lambda: io_.generateVpcTf(vnet_map(vnet_id, region=region, route_tables="route_tables_x"))):
        with pytest.raises(ValueError, match="is not a single file name"):
            writer()
    assert sorted(generated_files(".")) == before


# ---------------------------------------------------------------- templates


def test_template_dollars_and_missing_keys(io_, tmp_path):
    data_folder = tmp_path / "data"
    shutil.copytree(TEMPLATES, data_folder / "vpc_template")
    (data_folder / "vpc_template" / "terraform.tfvars").write_text('price = "$$${amount}"\n')
    io_.KtPath = data_folder
    io_.setupAccountFolder(ACC)
    io_.generateTfVars({"amount": 5, "unused": "x"})
    assert read(f"{ACC}/terraform.tfvars") == 'price = "$5"\n'
    with pytest.raises(KeyError):
        io_.generateTfVars({"other": 1})
    (data_folder / "vpc_template" / "terraform.tfvars").write_text('price = "$ 5"\n')
    with pytest.raises(ValueError):
        io_.generateTfVars({})
    assert read(f"{ACC}/terraform.tfvars") == 'price = "$5"\n'


@pytest.mark.parametrize("template, value, expected", [
    ('a = "${v}"\n', 'x"\n${y}', 'a = "x\\"\\n$${y}"\n'),
    ('# é ${v}\na = 1\n', "x\nresource", '# é x\\nresource\na = 1\n'),
    ('# "é\na = "\\"${v}"\n', 'q"', '# "é\na = "\\"q\\""\n'),
    ('a = "é" # "\nb = var.${v}\n', "name_1", 'a = "é" # "\nb = var.name_1\n'),
    ('a = "é" # "\nb = var.${v}\n', 'x" {', ValueError),
    ('/* "é ${v} */ a = 1\n', "x */ b", ValueError),
    ('a = "${v}"\nb = ${v}\n', "name", 'a = "name"\nb = name\n'),
    ('a = "${v}"\nb = ${v}\n', "na me", ValueError),
])
def test_template_values_are_escaped_for_where_they_stand(io_, tmp_path, template, value, expected):
    data_folder = tmp_path / "data"
    shutil.copytree(TEMPLATES, data_folder / "vpc_template")
    (data_folder / "vpc_template" / "terraform.tfvars").write_text(template)
    io_.KtPath = data_folder
    io_.setupAccountFolder(ACC)
    if expected is ValueError:
        with pytest.raises(ValueError):
            io_.generateTfVars({"v": value})
        assert not os.path.exists(f"{ACC}/terraform.tfvars")
    else:
        io_.generateTfVars({"v": value})
        assert read(f"{ACC}/terraform.tfvars") == expected
        hcl_read(expected)


@pytest.mark.parametrize("key, value", [
    ("route_table_ref", 'module.v.x["a"].id }\nresource "x" "y" {'),
    ("route_table_ref", "${file(\"/etc/passwd\")}"),
    ("route_table_ref", "vnet1-main-1"),
    ("subnet_ref", 'azurerm_subnet.a["b c"].id'),
    ("subnet_ref", ""),
    ("provider", "app\nresource"),
    ("provider", "azurerm.app"),
])
def test_association_pieces_placed_bare_must_be_names_or_references(io_, key, value):
    io_.setupAccountFolder(ACC)
    io_.initCutoverTf(ACC)
    for writer in (io_.createSubnetAssociationTf, io_.createMainRtbAssociationTf):
        with pytest.raises(ValueError, match="is not a Terraform"):
            writer(association(**{key: value}))
    assert all(read(f"{ACC}/{n}") == "" for n in ("subnet-associations.tf", "main-rtb-associations.tf",
                                                  "terraform_import.sh"))


def test_vnet_file_refuses_a_variable_that_is_no_name(io_):
    io_.setupAccountFolder(ACC)
    with pytest.raises(ValueError, match="route_tables"):
        io_.generateVpcTf(vnet_map("vnet1", route_tables="route_tables_x = {}"))
    assert not os.path.exists(f"{ACC}/aws-eastus-vnet1.tf")


# ---------------------------------------------------------------- association files


def test_cutover_files_are_emptied_outside_a_dry_run(io_):
    names = ("subnet-associations.tf", "main-rtb-associations.tf", "terraform_import.sh")
    with pytest.raises(FileNotFoundError):
        io_.initCutoverTf("missing")
    io_.setupAccountFolder(ACC)
    for name in names:
        write(f"{ACC}/{name}", "earlier\n")
    io_.setDryRun()
    io_.initCutoverTf("elsewhere")
    io_.createSubnetAssociationTf(association())
    io_.createMainRtbAssociationTf(association())
    assert io_.base == ACC and all(read(f"{ACC}/{n}") == "earlier\n" for n in names)
    io_.DryRun = False
    io_.initCutoverTf(ACC)
    assert all(read(f"{ACC}/{n}") == "" for n in names)


def test_association_blocks_and_import_lines(io_):
    io_.setupAccountFolder(ACC)
    io_.initCutoverTf(ACC)
    first, second = association(), association(subnet="app", main_index=0)
    io_.createSubnetAssociationTf(first)
    io_.createSubnetAssociationTf(second)
    io_.createMainRtbAssociationTf(association(subnet="gw", main_index=1))

    def rendered(name, data):
        text = read(TEMPLATES / name)
        for key, value in data.items():
            text = text.replace("${" + key + "}", value)
        return text

    assert read(f"{ACC}/subnet-associations.tf") == (
        "\n\n" + rendered("subnet-associations.tf", first) + "\n\n" + rendered("subnet-associations.tf", second))
    assert read(f"{ACC}/terraform_import.sh") == (
        "\n" + rendered("terraform_import.sh", first) + "\n" + rendered("terraform_import.sh", second))
    resources = blocks(hcl_read(read(f"{ACC}/subnet-associations.tf")), "resource")
    assert resources["azurerm_subnet_route_table_association"]["vnet1_app_vnet1-main-1"] == {
        "provider": "${azurerm.app}", "subnet_id": "${azurerm_subnet.vnet1_app.id}",
        "route_table_id": "${module.vnet1.azurerm_route_table_quorvel_managed_main[0].id}"}
    main = blocks(hcl_read(read(f"{ACC}/main-rtb-associations.tf")), "resource")
    assert list(main["azurerm_subnet_route_table_association"]) == ["vnet1_gw_vnet1-main-2"]
    assert script_words(f"{ACC}/terraform_import.sh") == [
        ["terraform", "import", "azurerm_subnet_route_table_association.vnet1_web_vnet1-rt-app", first["subnet_id"]],
        ["terraform", "import", "azurerm_subnet_route_table_association.vnet1_app_vnet1-main-1", second["subnet_id"]],
    ]


def test_association_templates_are_both_rendered_before_either_is_written(io_, tmp_path):
    data_folder = tmp_path / "data"
    shutil.copytree(TEMPLATES, data_folder / "vpc_template")
    with open(data_folder / "vpc_template" / "terraform_import.sh", "a") as f:
        f.write(" ${extra}")
    io_.KtPath = data_folder
    io_.setupAccountFolder(ACC)
    io_.initCutoverTf(ACC)
    with pytest.raises(KeyError):
        io_.createSubnetAssociationTf(association())
    assert read(f"{ACC}/subnet-associations.tf") == read(f"{ACC}/terraform_import.sh") == ""


# ---------------------------------------------------------------- the whole tree


def tree(root):
    return sorted(generated_files(root))


def test_golden_tree(io_):
    """The files of a small account as one run writes them.
    KT_UPDATE_GOLDEN=1 rewrites tests/golden/arm_io from this run."""
    write_account(io_)
    if os.environ.get("KT_UPDATE_GOLDEN") == "1":
        shutil.rmtree(GOLDEN, ignore_errors=True)
        shutil.copytree(ACC, GOLDEN)
    assert tree(ACC) == tree(GOLDEN)
    for name in tree(ACC):
        got, want = read(f"{ACC}/{name}"), read(GOLDEN / name)
        diff = "".join(difflib.unified_diff(want.splitlines(True), got.splitlines(True), f"golden/{name}", name))
        assert got == want, "\n" + diff


def parse_account(folder):
    """Declarations and assignments of the account's Terraform files, checked
    to parse: variable name -> number of declarations / assignments."""
    declared, assigned = {}, {}
    for name in os.listdir(folder):
        path = f"{folder}/{name}"
        if name.endswith(".json"):
            with open(path) as f:
                values = json.load(f)
        elif name.endswith((".tf", ".tfvars")):
            values = hcl_read(read(path))
        else:
            continue
        if name.endswith(".tf"):
            for block in values.get("variable", []):
                for label in block:
                    declared[label] = declared.get(label, 0) + 1
        else:
            for key in values:
                assigned[key] = assigned.get(key, 0) + 1
    return declared, assigned


def test_generated_tree_is_consistent(io_):
    write_account(io_)
    declared, assigned = parse_account(ACC)
    assert set(declared.values()) == {1} and set(assigned.values()) == {1}
    assert set(assigned) == set(declared)
    assert set(declared) == {"controller_ip", "account_name", "route_tables_vnet1", "route_tables_vnet_db"}
    providers = hcl_read(read(f"{ACC}/providers.tf"))
    aliases = {p["azurerm"]["alias"] for p in providers["provider"] if "azurerm" in p}
    assert aliases == {"app", "db"}
    for name, label in (("aws-eastus-vnet1.tf", "vnet1"), ("aws-eastus-vnet.db.tf", "vnet_db")):
        (call,) = blocks(hcl_read(read(f"{ACC}/{name}")), "module").values()
        assert call["providers"]["azurerm"][len("${azurerm."):-1] in aliases
        assert list(blocks(hcl_read(read(f"{ACC}/{name}")), "module")) == [label]
        assert call["vnet_name"] == name[len("aws-eastus-"):-len(".tf")]
    tfvars = hcl_read(read(f"{ACC}/aws-eastus-vnet1.auto.tfvars"))["route_tables_vnet1"]
    assert list(tfvars) == ["org_rt-app", "org_rt-web"]
    assert tfvars["org_rt-app"]["routes"]["route_1"]["type"] == "VirtualAppliance"
    with open(f"{ACC}/aws-eastus-vnet.db.auto.tfvars.json") as f:
        assert list(json.load(f)) == ["route_tables_vnet_db"]
    assert len(script_words(f"{ACC}/terraform_import.sh")) == 2


# The spoke module that the VNet files call, as far as loading them needs it.
SPOKE_MODULE = """terraform {
  required_providers {
    azurerm = {
      source = "hashicorp/azurerm"
    }
  }
}

variable "vnet_name" {}
variable "resource_group" {}
variable "region" {}
variable "account_name" {}
variable "route_tables" {}
"""


@needs_terraform
def test_terraform_loads_the_account_folder(io_, tmp_path):
    """Terraform itself reads a written account folder: one set of provider
    requirements, the providers' version constraints, the module calls and
    every block; any configuration error fails init."""
    # A VNet name with a dot, and an association that refers to its module.
    write_account(io_, records=(association(), association("vnet.db", subnet="app", main_index=0, provider="db")))
    write("out/module_azure_brownfield_spoke_vnet/main.tf", SPOKE_MODULE)
    done = terraform_init(ACC, tmp_path / "terraform", {"hashicorp/azurerm": "3.100.0", "quorvel/quorvel": "1.0.0"})
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Error" not in done.stdout + done.stderr
    lock = read(f"{ACC}/.terraform.lock.hcl")
    assert 'provider "registry.terraform.io/hashicorp/azurerm"' in lock
    assert 'provider "registry.terraform.io/quorvel/quorvel"' in lock


def test_trees_written_from_the_azure_input_fixture(io_, arm_secrets):
    """Each subscription of the full Azure input gets its account folder,
    with its provider and one file and route-table variable per VNet."""
    data = Common.convert_yaml_to_json(fixture_path("full"))
    credentials = Common.getAzureSubscriptionInfo(data)
    for entry in data["account_info"]:
        record = Common.getSubscription(credentials, entry["subscription_id"], entry)
        folder = Common.getTargetLocation(record, data)
        io_.setupAccountFolder(folder)
        io_.copyYaml(folder, fixture_path("full"))
        io_.generateTfVars({"controller_ip": Common.getControllerPrivateIp(data),
                            "account_name": Common.getArmAccountName(data)})
        io_.updateProvidersTf(record)
        for item in entry["vnets"]:
            name = item["vnet_name"]
            io_.generateVpcTf(vnet_map(name, provider=record["alias"],
                                       module_source=Common.getTerraformModuleSrcAttribute(data)))
            io_.hopSheetsToHcl("eastus", name, vnet(name))
        io_.initCutoverTf(folder)
        io_.createSubnetAssociationTf(association(entry["vnets"][0]["vnet_name"], provider=record["alias"]))

    assert sorted(os.listdir("out")) == ["east-prod", "shared", "west-prod"]
    for entry in data["account_info"]:
        folder = "out/" + entry["account_name"]
        declared, assigned = parse_account(folder)
        assert set(declared.values()) == set(assigned.values()) == {1} and set(declared) == set(assigned)
        assert len(declared) == 2 + len(entry["vnets"])
        (provider,) = [p["azurerm"] for p in hcl_read(read(f"{folder}/providers.tf"))["provider"] if "azurerm" in p]
        assert provider["subscription_id"] == entry["subscription_id"]
        assert all(secret not in read(f"{folder}/providers.tf") for secret in arm_secrets.values())
        assert len(script_words(f"{folder}/terraform_import.sh")) == 1


@pytest.mark.parametrize("value", list(HOSTILE.values()), ids=list(HOSTILE))
def test_hostile_values_read_back_exactly(io_, value):
    write_account(io_, tfvars={"controller_ip": value, "account_name": value},
                  providers=[{"alias": value, "sub_id": value, "dir_id": value, "app_id": value}],
                  records=[dict(association(), subnet_id=value, route_table_id=value, vnet_name=value, rname=value)],
                  module_source=value, resource_group=value)
    hs = HopSheets("vnet1")
    t = HopSheet(value, {"Name": value, value: value})
    t.setRegion("eastus")
    route = Route()
    route.dest, route.target, route.type, route.name = value, value, value, value
    t.add(route)
    hs.add(t)
    io_.hopSheetsToHcl("eastus", "vnet1", hs)

    declared, assigned = parse_account(ACC)
    assert set(declared.values()) == {1} and set(assigned.values()) == {1}
    assert hcl_read(read(f"{ACC}/terraform.tfvars")) == {"controller_ip": value, "account_name": value}
    azurerm = [p["azurerm"] for p in hcl_read(read(f"{ACC}/providers.tf"))["provider"] if "azurerm" in p]
    assert azurerm == [{"alias": value, "subscription_id": value, "tenant_id": value, "client_id": value,
                        "features": [{}]}]
    call = blocks(hcl_read(read(f"{ACC}/aws-eastus-vnet1.tf")), "module")["vnet1"]
    assert call["source"] == call["resource_group"] == value
    resources = blocks(hcl_read(read(f"{ACC}/subnet-associations.tf")), "resource")
    assert list(resources["azurerm_subnet_route_table_association"]) == [value]
    entry = hcl_read(read(f"{ACC}/aws-eastus-vnet1.auto.tfvars"))["route_tables_vnet1"]["org_" + value]
    assert entry["tags"] == {"Name": "quorvel-" + value, value: value}
    assert entry["routes"]["route_1"] == {"destination": value, "target": value, "type": value, "name": value}
    assert script_words(f"{ACC}/terraform_import.sh") == [
        ["terraform", "import", "azurerm_subnet_route_table_association." + value, value]]
