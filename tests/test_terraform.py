"""The Terraform writer: its frame and templates, the account and module
folders, the per-VPC files and the subnet scripts, checked against golden
files and against what Terraform and the shell read from them."""
import difflib
import logging
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from tfkit import (ACCOUNT, HOSTILE, T, account_map, association_map, blocks, generated_files, hcl_read, logged,
                   parse_generated, run_map, script_words, small_vpc, spoke, tf, tfvars_map, vpc_map,
                   write_landscape)

GOLDEN = Path(__file__).parent / "golden" / "writer"
ACC = f"out/{ACCOUNT}"
VPC_FILE = f"{ACC}/aws-us-east-1-vpc-0a1b.tf"


def read(path):
    with open(path) as f:
        return f.read()


def write(path, text):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


# ---------------------------------------------------------------- frame


def test_import_without_data_folder_fails(python_run):
    done = python_run("""
        import kt.Keelbase
        kt.Keelbase.BASE_PATHS = []
        for attempt in range(2):
            try:
                import kt.terraform
                print("imported", hasattr(kt.terraform, "Terraform"))
            except ImportError as e:
                print("failed:", e.__cause__)
    """)
    assert done.stdout.splitlines() == ["failed: Wayfold data directory could not be found."] * 2, done.stderr


def test_class_frame():
    assert T.S3_BACKEND == 'terraform {\n  backend "s3" {}\n}\n' and len(T.S3_BACKEND) == 32
    assert os.path.isdir(str(T.KtPath) + "/aws/combined")
    assert [k for k in T.__dict__ if k in ("DryRun", "KtPath", "base", "S3_BACKEND", "template")] == [
        "DryRun", "KtPath", "base", "S3_BACKEND", "template"]


def test_load_template_reads_afresh_and_trims_block_tags(tf, tmp_path):
    data = tmp_path / "data"
    write(f"{data}/aws/combined/module_aws_brownfield_spoke_vpc/main.tf", "module {{ data.x }}\n")
    write(f"{data}/aws/combined/versions.tf", "a\n    {% if data.x %}\n  b\n    {% endif %}\nc\n")
    tf.KtPath = str(data)
    assert tf.loadTemplate("versions.tf").render(data={"x": True}) == "a\n  b\nc"
    assert tf.loadTemplate("module_aws_brownfield_spoke_vpc/main.tf").render(data={"x": 1}) == "module 1"
    write(f"{data}/aws/combined/versions.tf", "changed")
    assert tf.loadTemplate("versions.tf").render(data={}) == "changed"


def test_hcl_filter_writes_literals():
    render = lambda value: T.loadTemplate("versions.tf").environment.from_string("{{ v | hcl }}").render(v=value)
    assert render('a"b\n${x}%{y}\\') == r'"a\"b\n$${x}%%{y}\\"'
    assert render(None) == "null" and render(True) == "true" and render(12) == "12"
    assert render({"k": ["a", 1, None]}) == '{ "k" = ["a", 1, null] }' and render({}) == "{}"


# ---------------------------------------------------------------- account folder


@pytest.mark.parametrize("mode, onboard, s3, main_written", [
    ("SSM", None, None, True),           # the later keys are not read
    ("ssm", False, True, True),
    ("API", True, False, True),
    ("API", False, False, False),
])
def test_account_folder_main_file_only_when_needed(tf, mode, onboard, s3, main_written):
    acc = {"tf_controller_access": {"mode": mode}}
    if mode != "SSM":
        acc.update(onboard_account=onboard, enable_s3_backend=s3)
    write(f"{ACC}/main.tf", "earlier\n")
    tf.setupAccountFolder(acc)
    assert os.path.isdir(f"{ACC}/tmp")
    assert (read(f"{ACC}/main.tf") != "earlier\n") == main_written
    assert {"variables.tf", "providers.tf"} <= set(os.listdir(ACC))
    providers = hcl_read(read(f"{ACC}/providers.tf"))
    address = providers["provider"][0]["quorvel"]["controller_ip"]
    assert address == ("127.0.0.1:8443" if mode == "SSM" else "${var.controller_ip}")


def test_tfvars_name_follows_tf_cloud_and_the_other_goes(tf):
    tf.setupAccountFolder(account_map(run_map()))
    tf.generateTfVars(tfvars_map(account_map(run_map())))
    assert hcl_read(read(f"{ACC}/terraform.tfvars"))["account_id"] == ACCOUNT
    tf.generateTfVars(tfvars_map(account_map(run_map()), tf_cloud=False))
    assert sorted(n for n in os.listdir(ACC) if "tfvars" in n) == ["terraform.auto.tfvars"]
    tf.generateTfVars(tfvars_map(account_map(run_map())))
    assert sorted(n for n in os.listdir(ACC) if "tfvars" in n) == ["terraform.tfvars"]


def test_update_variables_appends_identifiers_only(tf, logged):
    os.makedirs(ACC)
    tf.updateVariablesTf("region")
    tf.updateVariablesTf("region")
    tf.updateVariablesTf('x" {}\nresource "y')
    assert read(f"{ACC}/variables.tf") == 'variable "region" {}\n' * 2
    assert len(logged.errors()) == 1 and logged.status() == 40


@pytest.mark.parametrize("flag, count", [(True, 1), ("yes", 1), (False, 0), (None, 0), (0, 0), ("", 0)])
def test_onboard_main_file_from_the_flavour(tf, flag, count):
    os.makedirs(ACC)
    tf.generateOnboardAccountTf(flag)
    account = blocks(hcl_read(read(f"{ACC}/main.tf")), "resource")["quorvel_account"]["this"]
    assert account["count"] == count and account["account_name"] == "aws-${var.account_id}"


# ---------------------------------------------------------------- flavour, module folder, input copy


def test_flavour_choice(tf, logged):
    assert tf.terraformTemplateExist("generic_template") == "generic_template" and not logged.records()
    assert tf.terraformTemplateExist("combined") == "combined" == tf.template
    assert tf.terraformTemplateExist("nope") == "generic_template" == tf.template
    assert [(r.levelname, r.getMessage()) for r in logged.records()] == [
        ("WARNING", "  **Alert** terraform_template nope do not exist. so, switching to default template ")]
    assert logged.status() == 0
    for name in ("../combined", "..", "a/b", ""):
        assert tf.terraformTemplateExist(name) == "generic_template"
    assert len(logged.errors()) == 4 and logged.status() == 40


def test_module_folder(tf, logged):
    run = run_map()
    write("out/module_aws_brownfield_spoke_vpc/keep.tf", "# mine\n")
    write("out/module_aws_brownfield_spoke_vpc/versions.tf", "earlier")
    tf.generateModuleFolder("out", run)
    tf.generateModuleVersionsTf("out", run)
    folder = "out/module_aws_brownfield_spoke_vpc"
    assert read(f"{folder}/keep.tf") == "# mine\n"
    assert read(f"{folder}/main.tf").endswith("}\n") and not read(f"{folder}/main.tf").endswith("\n\n")
    written = read(f"{folder}/versions.tf")
    versions = hcl_read(written)
    assert versions["terraform"][0]["required_providers"][0]["quorvel"]["version"] == "~> 2.22.0"

    del run["quorvel_provider"]
    with pytest.raises(KeyError):
        tf.generateModuleVersionsTf("out", run)
    assert read(f"{folder}/versions.tf") == written
    for name in ("..", "../escape", ".", ""):
        tf.generateModuleFolder("out", run_map(module_name=name))
        tf.generateModuleVersionsTf("out", run_map(module_name=name))
    assert sorted(os.listdir("out")) == ["module_aws_brownfield_spoke_vpc"] and logged.status() == 40


def test_module_follows_provider_version_flags(tf):
    old = run_map(pre_v2_21_0=True, pre_v2_22_3=True, pre_v2_23_0=True)
    new = run_map(pre_v2_21_0=False, pre_v2_22_3=False, pre_v2_23_0=False)
    tf.generateModuleFolder("old", old)
    tf.generateModuleFolder("new", new)
    for root, flags in (("old", old), ("new", new)):
        main = read(f"{root}/module_aws_brownfield_spoke_vpc/main.tf")
        variables = read(f"{root}/module_aws_brownfield_spoke_vpc/variables.tf")
        assert ("enable_active_mesh" in main) == flags["pre_v2_21_0"]
        assert ("max_hpe_performance" in main) == ("max_hpe_performance" in variables) == (not flags["pre_v2_22_3"])
        assert ("security_domain_association" in main) == flags["pre_v2_23_0"]
        assert ("network_domain_association" in main) == (not flags["pre_v2_23_0"])


def test_copy_yaml_relative_and_absolute(tf, tmp_path):
    write("in.yaml", "a: 1\n")
    write(str(tmp_path / "elsewhere" / "abs.yaml"), "b: 2\n")
    tf.copyYaml("ignored", "in.yaml")
    assert read(f"{ACC}/tmp/discovery.yaml") == "a: 1\n"
    tf.copyYaml("ignored", str(tmp_path / "elsewhere" / "abs.yaml"))
    assert read(f"{ACC}/tmp/discovery.yaml") == "b: 2\n"


# ---------------------------------------------------------------- per-VPC files


def test_vpc_file_is_replaced_and_keeps_its_cutover_line(tf):
    acc = account_map(run_map())
    hs, subnets, _ = small_vpc()
    tf.setupAccountFolder(acc)
    tf.generateVpcTf(vpc_map(acc, "vpc-0a1b", None))
    first = read(VPC_FILE)
    assert first.endswith("}\n\n") and "\n  cutover = false\n" in first
    tf.subnetsToHcl("us-east-1", "vpc-0a1b", subnets)
    assert read(VPC_FILE).startswith(first) and 'resource "aws_subnet" "subnet-0a1"' in read(VPC_FILE)
    tf.generateVpcTf(vpc_map(acc, "vpc-0a1b", None))
    assert read(VPC_FILE) == first


def test_subnet_blocks_without_a_vpc_file(tf):
    _, subnets, _ = small_vpc()
    os.makedirs(ACC)
    tf.subnetsToHcl("us-east-1", "vpc-0a1b", subnets)
    assert read(VPC_FILE).startswith('resource "aws_subnet" "subnet-0a1" {')


def test_one_tfvars_form_removes_the_other(tf):
    hs, _, _ = small_vpc()
    os.makedirs(ACC)
    stem = f"{ACC}/aws-us-east-1-vpc-0a1b"
    tf.hopSheetsToHcl("us-east-1", "vpc-0a1b", hs)
    text = read(stem + ".auto.tfvars")
    tf.hopSheetsToDict("us-east-1", "vpc-0a1b", hs)
    assert not os.path.exists(stem + ".auto.tfvars")
    assert read(stem + ".auto.tfvars.json").startswith('{\n  "route_tables_vpc-0a1b": {') and \
        not read(stem + ".auto.tfvars.json").endswith("\n")
    tf.hopSheetsToHcl("us-east-1", "vpc-0a1b", hs)
    assert not os.path.exists(stem + ".auto.tfvars.json") and read(stem + ".auto.tfvars") == text


@pytest.mark.parametrize("change", [
    {"vpc_id": "vpc-1 {}"},
    {"vpc_id": "1vpc"},
    {"region": "../../elsewhere"},
    {"igw_id": 'igw-1" }\nresource "x" "y" {'},
    {"igw_id": "file(\"/etc/passwd\")"},
    {"gw_zones": '["us-east-1a"] }\nresource "x" "y" {'},
    {"vpc_cidr": '["10.0.0.0/16", "${x}"]'},
    {"providers": "aws.spoke-us east"},
    {"route_tables": "route_tables_x = {}"},
])
def test_vpc_file_refuses_unsafe_pieces(tf, change, logged):
    acc = account_map(run_map())
    tf.setupAccountFolder(acc)
    before = set(generated_files("out"))
    data = vpc_map(acc, "vpc-0a1b", None)
    data.update(change)
    tf.generateVpcTf(data)
    assert set(generated_files("out")) == before
    assert len(logged.errors()) == 1 and logged.status() == 40


def test_per_vpc_writers_refuse_a_name_that_leaves_the_folder(tf, logged):
    hs, subnets, _ = small_vpc()
    os.makedirs(ACC)
    tf.hopSheetsToHcl("x/../../..", "vpc-0a1b", hs)
    tf.hopSheetsToDict("us-east-1", "vpc/../../x", hs)
    tf.subnetsToHcl("us-east-1/..", "vpc-0a1b", subnets)
    assert list(generated_files("out")) == [] and len(logged.errors()) == 3


# ---------------------------------------------------------------- subnet scripts


def test_subnet_scripts_mirror_each_other(tf):
    hs, subnets, igw = small_vpc()
    _, other, _ = small_vpc("vpc-0c2d")
    os.makedirs(f"{ACC}/tmp")
    tf.subnetsToTfImport(subnets, igw)
    tf.undoSubnetsToTfImport("vpc-0a1b", subnets, igw)
    tf.subnetsToTfImport(other, None)
    tf.undoSubnetsToTfImport("vpc-0c2d", other, None)
    imports = read(f"{ACC}/terraform-import-subnets.sh").splitlines()
    assert imports == [
        "terraform import aws_internet_gateway.igw-vpc-0a1b igw-0aaa",
        "terraform import aws_subnet.subnet-0a1 subnet-0a1",
        "terraform import aws_subnet.subnet-0b2 subnet-0b2",
        "terraform import aws_subnet.subnet-0a1 subnet-0a1",
        "terraform import aws_subnet.subnet-0b2 subnet-0b2",
    ]
    assert read(f"{ACC}/tmp/terraform-import-subnets.sh") == read(f"{ACC}/terraform-import-subnets.sh")
    # One section per VPC: its id, then its lines.
    assert read(f"{ACC}/tmp/terraform-undo-import-subnets.sh").splitlines() == [
        "# vpc-0a1b",
        "terraform state rm aws_subnet.subnet-0a1",
        "terraform state rm aws_subnet.subnet-0b2",
        "terraform state rm aws_internet_gateway.igw-vpc-0a1b",
        "# vpc-0c2d",
        "terraform state rm aws_subnet.subnet-0a1",
        "terraform state rm aws_subnet.subnet-0b2",
    ]
    assert not os.access(f"{ACC}/terraform-import-subnets.sh", os.X_OK)


def test_a_staged_account_keeps_the_undo_lines_of_an_earlier_version(tf, logged):
    # An undo script written before it had sections: its lines are kept
    # unless this run writes them again.
    _, subnets, igw = small_vpc()
    os.makedirs(f"{ACC}/tmp")
    old = ["terraform state rm aws_subnet.subnet-0a1", "terraform state rm aws_subnet.subnet-9z9"]
    Path(f"{ACC}/tmp/terraform-undo-import-subnets.sh").write_text("\n".join(old) + "\n")
    tf.stageAccount()
    tf.subnetsToTfImport(subnets, igw)
    tf.undoSubnetsToTfImport("vpc-0a1b", subnets, igw)
    assert read(f"{ACC}/tmp/terraform-undo-import-subnets.sh").splitlines() == old  # not yet in place
    tf.placeAccount()
    assert read(f"{ACC}/tmp/terraform-undo-import-subnets.sh").splitlines() == [
        "terraform state rm aws_subnet.subnet-9z9",
        "# vpc-0a1b",
        "terraform state rm aws_subnet.subnet-0a1",
        "terraform state rm aws_subnet.subnet-0b2",
        "terraform state rm aws_internet_gateway.igw-vpc-0a1b",
    ]
    assert read(f"{ACC}/tmp/terraform-import-subnets.sh") == read(f"{ACC}/terraform-import-subnets.sh")
    assert not os.path.exists(f"{ACC}/.kt-staged")


def test_a_placing_that_stopped_is_finished_by_the_next_run(tf, logged):
    # The staged files of a complete run, with the list of what it deletes,
    # left when the run stopped while it put them in place.
    os.makedirs(f"{ACC}/.kt-staged/tmp")
    Path(f"{ACC}/terraform.tfvars").write_text("old\n")
    Path(f"{ACC}/aws-us-east-1-vpc-0a1b.auto.tfvars.json").write_text("{}\n")
    Path(f"{ACC}/.kt-staged/aws-us-east-1-vpc-0a1b.auto.tfvars").write_text("new\n")
    Path(f"{ACC}/.kt-staged/tmp/discovery.json").write_text("{}\n")
    Path(f"{ACC}/.kt-staged/.placing").write_text("aws-us-east-1-vpc-0a1b.auto.tfvars.json\n")
    tf.stageAccount()
    assert sorted(generated_files(ACC)) == ["aws-us-east-1-vpc-0a1b.auto.tfvars", "terraform.tfvars",
                                            "tmp/discovery.json"]
    assert read(f"{ACC}/aws-us-east-1-vpc-0a1b.auto.tfvars") == "new\n"
    assert logged.records()[-1].getMessage().endswith("the files of an earlier complete run were not all in place "
                                                      "(it stopped while they were put there); they are now")
    # A run that stops before its own placing drops only what it staged.
    tf.generateTfVars(tfvars_map(account_map(run_map())))
    assert os.path.exists(f"{ACC}/.kt-staged/terraform.tfvars")
    tf.dropAccount()
    assert sorted(generated_files(ACC)) == ["aws-us-east-1-vpc-0a1b.auto.tfvars", "terraform.tfvars",
                                            "tmp/discovery.json"]
    assert read(f"{ACC}/terraform.tfvars") == "old\n"


def test_undo_script_tags_and_removal(tf, logged):
    _, subnets, _ = small_vpc()
    os.makedirs(f"{ACC}/tmp")
    for tag in (None, "blue", 7, ""):
        tf.undoSubnetsToTfImport("vpc-0a1b", subnets, None, tag)
    assert sorted(os.listdir(f"{ACC}/tmp")) == [
        "terraform-undo-import-subnets-.sh", "terraform-undo-import-subnets-7.sh",
        "terraform-undo-import-subnets-blue.sh", "terraform-undo-import-subnets.sh"]
    tf.deleteUndoSubnetsTfImport()
    tf.deleteUndoSubnetsTfImport("blue")
    assert sorted(os.listdir(f"{ACC}/tmp")) == ["terraform-undo-import-subnets-.sh", "terraform-undo-import-subnets-7.sh"]
    tf.undoSubnetsToTfImport("vpc-0a1b", subnets, None, "../../x")
    tf.deleteUndoSubnetsTfImport("/../x")
    assert len(os.listdir(f"{ACC}/tmp")) == 2 and len(logged.errors()) == 2


def test_delete_import_script_keeps_the_tmp_copy(tf):
    _, subnets, _ = small_vpc()
    os.makedirs(f"{ACC}/tmp")
    tf.deleteTfImport()
    tf.subnetsToTfImport(subnets, None)
    tf.deleteTfImport()
    assert not os.path.exists(f"{ACC}/terraform-import-subnets.sh")
    assert os.path.exists(f"{ACC}/tmp/terraform-import-subnets.sh")


# ---------------------------------------------------------------- the whole tree


def test_golden_tree(tf):
    """The files of a small account as the discovery and a traffic switch
    write them. KT_UPDATE_GOLDEN=1 rewrites tests/golden/writer from this run."""
    write_landscape(tf)
    files = sorted(generated_files("out"))
    if os.environ.get("KT_UPDATE_GOLDEN"):
        shutil.rmtree(GOLDEN, ignore_errors=True)
        shutil.copytree("out", GOLDEN)
    assert files == sorted(generated_files(GOLDEN))
    for name in files:
        got, want = read(f"out/{name}"), read(GOLDEN / name)
        diff = "".join(difflib.unified_diff(want.splitlines(True), got.splitlines(True), f"golden/writer/{name}", name))
        assert got == want, "\n" + diff


def test_every_generated_file_parses(tf):
    write_landscape(tf)
    parsed = {}
    for name in generated_files("out"):
        if name.endswith((".tf", ".tfvars", ".tfvars.json")):
            parsed[name] = parse_generated(f"out/{name}")
    assert len(parsed) == 12


def declared(parsed, kind):
    return {label for block in parsed.get(kind, []) for label in block}


def references(text, prefix):
    return set(re.findall(prefix + r"\.([A-Za-z_][A-Za-z0-9_-]*)", text))


def test_generated_configuration_is_consistent(tf):
    """What each file refers to is declared where Terraform looks for it."""
    write_landscape(tf)
    module = "out/module_aws_brownfield_spoke_vpc"
    module_text = read(f"{module}/main.tf")
    module_vars = hcl_read(read(f"{module}/variables.tf"))
    module_main = hcl_read(module_text)
    declared_vars = declared(module_vars, "variable")
    assert references(module_text, "var") <= declared_vars
    assert "aws_route_table_quorvel_managed" in declared(module_main, "output")
    assert "internet" in blocks(module_main, "resource")["quorvel_gateway_snat"]

    account = {n: read(f"{ACC}/{n}") for n in os.listdir(ACC) if n.endswith((".tf", ".tfvars"))}
    root_vars = declared(hcl_read(account["variables.tf"]), "variable")
    aliases = {p["aws"]["alias"] for p in hcl_read(account["providers.tf"])["provider"] if "aws" in p}
    assert set(hcl_read(account["terraform.tfvars"])) <= root_vars
    for name, text in account.items():
        parsed = hcl_read(text)
        root_vars |= declared(parsed, "variable")
    for name, text in account.items():
        assert references(text, "var") <= root_vars, name
        assert references(text, "aws") <= aliases | {"iam"}, name
    for vpc in ("vpc-0a1b", "vpc-0c2d"):
        call = blocks(hcl_read(account[f"aws-us-east-1-{vpc}.tf"]), "module")[vpc]
        arguments = set(call) - {"source", "providers"}
        required = {name for block in module_vars["variable"] for name, body in block.items() if "default" not in body}
        assert required <= arguments <= declared_vars
        assert call["route_tables"] == f"${{var.route_tables_{vpc}}}"
    tfvars = hcl_read(account["aws-us-east-1-vpc-0a1b.auto.tfvars"])
    assert set(tfvars["route_tables_vpc-0a1b"]) == {"org_rtb-0main", "org_rtb-0app"}


TERRAFORM = shutil.which("terraform")


@pytest.mark.skipif(TERRAFORM is None, reason="terraform is not installed")
def test_template_files_are_in_terraform_style(tf):
    """Terraform's own parser reads every file, and the files that come from
    the templates alone are in its canonical layout (so the cutover line
    stays as the cutover operations expect it)."""
    write_landscape(tf)
    env = dict(os.environ, CHECKPOINT_DISABLE="1")
    for name in generated_files("out"):
        if name.endswith((".tf", ".tfvars")):
            done = subprocess.run([TERRAFORM, "fmt", "-write=false", f"out/{name}"], capture_output=True, env=env)
            assert done.returncode == 0, (name, done.stderr)
    styled = [f"{ACC}/{n}" for n in ("main.tf", "variables.tf", "providers.tf", "versions.tf", "terraform.tfvars",
                                     "aws-us-east-1-vpc-0c2d.tf")]
    styled += [f"out/module_aws_brownfield_spoke_vpc/{n}" for n in ("main.tf", "variables.tf", "versions.tf")]
    done = subprocess.run([TERRAFORM, "fmt", "-check", "-diff", *styled], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stdout


# ---------------------------------------------------------------- hostile values


@pytest.mark.parametrize("value", list(HOSTILE.values()), ids=list(HOSTILE))
def test_hostile_values_read_back_exactly(tf, value):
    run = run_map(route_table_tags=[{"Key": value, "Value": value}], quorvel_provider=value)
    write_landscape(tf, run=run)
    acc = account_map(run)
    tf.generateTfVars(tfvars_map(acc, controller_ip=value, gateway_role_app=value))
    tf.generateVpcTf(vpc_map(acc, "vpc-0a1b", None, vpc_name=value, qvl_gw_size=value, module_source=value,
                             spoke_gw_name=value, transit_gw_name=value))
    tf.createSubnetAssociationTf(association_map(subnet_id=value, rname="subnet-0x_rtb-0x", import_resources=False))
    tf.updateImportTfWithSnat("vpc-0a1b", spoke(value), 1)

    for name in generated_files("out"):
        if name.endswith((".tf", ".tfvars", ".tfvars.json")):
            parse_generated(f"out/{name}")
    module = hcl_read(read("out/module_aws_brownfield_spoke_vpc/main.tf"))
    assert module["locals"][0]["route_table_tags"] == {value: value}
    versions = hcl_read(read("out/module_aws_brownfield_spoke_vpc/versions.tf"))
    assert versions["terraform"][0]["required_providers"][0]["quorvel"]["version"] == value
    account_versions = hcl_read(read(f"{ACC}/versions.tf"))
    assert account_versions["terraform"][0]["required_providers"][0]["quorvel"]["version"] == value
    tfvars = hcl_read(read(f"{ACC}/terraform.tfvars"))
    assert tfvars["controller_ip"] == tfvars["gateway_role_app"] == value
    vpc = hcl_read(read(VPC_FILE))
    call = blocks(vpc, "module")["vpc-0a1b"]
    assert call["vpc_name"] == call["gw_size"] == call["source"] == call["gw_name"] == call["transit_gw_name"] == value
    association = blocks(vpc, "resource")["aws_route_table_association"]["subnet-0x_rtb-0x"]
    assert association["subnet_id"] == value

    imports = script_words(f"{ACC}/terraform-import-associations.sh")
    assert imports[-2] == ["terraform", "import", "aws_route_table_association.subnet-0x_rtb-0x", f"{value}/rtb-0new"]
    assert imports[-1] == ["terraform", "import", "module.vpc-0a1b.quorvel_gateway_snat.internet[1]", value]
    assert script_words(f"{ACC}/tmp/terraform-undo-import-associations.sh")[-1] == [
        "terraform", "state", "rm", "module.vpc-0a1b.quorvel_gateway_snat.internet[1]"]
    assert script_words(f"{ACC}/terraform-import-subnets.sh")[0] == [
        "terraform", "import", "aws_internet_gateway.igw-vpc-0a1b", "igw-0aaa"]
