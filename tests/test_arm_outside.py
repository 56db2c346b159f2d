"""The Azure discovery helpers (kt.arm.inventory), the ARM address setting and
the Azure Terraform writer (kt.arm.terraform)."""
import json
import logging
import os

import pytest
from azure.mgmt.network import NetworkManagementClient

import kt.arm.inventory
import kt.arm.res.Globals
import kt.arm.terraform
from kt.arm.inventory import Inventory
from kt.arm.terraform import Terraform

SUB = "0f7a1c2e-3333-4b4b-8c8c-000000000003"


class Cred:
    """The two getters of an AzureCredential that the helpers use."""

    def __init__(self, arm):
        self.arm = arm

    def getCSC(self):
        return self.arm.credential()

    def getSubId(self):
        return SUB


# ---------------------------------------------------------------- inventory


def test_id_positions():
    pid = "/subscriptions/%s/resourceGroups/rg-1/providers/Microsoft.Network/virtualNetworks/v-1/virtualNetworkPeerings/p-1" % SUB
    parts = pid.split("/")
    assert [parts[Inventory.SUB_I], parts[Inventory.RG_I], parts[Inventory.VNET_I], parts[Inventory.PEER_I]] == [
        SUB, "rg-1", "v-1", "p-1"]
    assert "quorvel-spoke" in Inventory.quorvelSpokeSubnetNames


def test_route_table_used_in_vnet(arm):
    va = arm.add_vnet(SUB, "rg-1", "vnet-a", ["10.1.0.0/16"], subnets={"app": "10.1.1.0/24"})
    vab = arm.add_vnet(SUB, "rg-1", "vnet-ab", ["10.2.0.0/16"], subnets={"app": "10.2.1.0/24"})
    shared = arm.add_route_table(SUB, "rg-1", "rt-shared")
    other = arm.add_route_table(SUB, "rg-1", "rt-other")
    arm.add_route_table(SUB, "rg-1", "rt-unused")
    arm.associate(va + "/subnets/app", shared)
    arm.associate(vab + "/subnets/app", other)
    nc = NetworkManagementClient(arm.credential(), SUB, base_url=arm.endpoint)
    vnet_a = nc.virtual_networks.get("rg-1", "vnet-a")
    vnet_a.id = vnet_a.id.upper()  # ARM ids compare without regard to case
    used = {t.name: Inventory.isHopSheetUsedInVnet(t, vnet_a) for t in nc.route_tables.list_all()}
    assert used == {"rt-shared": True, "rt-other": False, "rt-unused": False}  # vnet-ab is not vnet-a
    assert [s.name for s in Inventory.list_subnets(vnet_a)] == ["app"]


def test_discover_spoke_gateway(arm):
    nic = {"id": "/subscriptions/%s/resourceGroups/rg-1/providers/Microsoft.Network/networkInterfaces/n/ipConfigurations/c" % SUB}
    v1 = arm.add_vnet(SUB, "rg-1", "with-gw", ["10.1.0.0/16"])
    arm.add_subnet(v1, "quorvel-spoke-gw", "10.1.0.0/28", ipConfigurations=[nic])
    v2 = arm.add_vnet(SUB, "rg-1", "empty-spoke", ["10.2.0.0/16"])
    arm.add_subnet(v2, "quorvel-spoke-gw", "10.2.0.0/28")
    arm.add_subnet(v2, "app", "10.2.1.0/24", ipConfigurations=[nic])
    nc = NetworkManagementClient(arm.credential(), SUB, base_url=arm.endpoint)
    cred = Cred(arm)
    assert Inventory.discoverSpokeGw(cred, nc.virtual_networks.get("rg-1", "with-gw")) is True
    assert Inventory.discoverSpokeGw(cred, nc.virtual_networks.get("rg-1", "empty-spoke")) is False
    assert arm.changes() == []


# ---------------------------------------------------------------- the ARM address


class _Client:
    made = []

    def __init__(self, credential, subscription_id, base_url=None, credential_scopes=None):
        _Client.made.append((base_url, credential_scopes))
        raise RuntimeError("stop here")


@pytest.mark.parametrize(
    "value, base_url",
    [
        (None, "https://management.azure.com"),
        ("", "https://management.azure.com"),
        ("https://arm.example.test:8443/", "https://arm.example.test:8443"),
    ],
)
def test_arm_endpoint_given_as_base_url_and_token_scope(monkeypatch, value, base_url):
    if value is None:
        monkeypatch.delenv("KT_ARM_ENDPOINT", raising=False)
    else:
        monkeypatch.setenv("KT_ARM_ENDPOINT", value)
    monkeypatch.setattr(kt.arm.inventory, "NetworkManagementClient", _Client)
    _Client.made.clear()
    vnet = type("V", (), {"id": "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/v", "name": "v"})
    with pytest.raises(RuntimeError, match="stop here"):
        Inventory.discoverSpokeGw(type("C", (), {"getCSC": lambda self: None, "getSubId": lambda self: "s"})(), vnet)
    assert _Client.made == [(base_url, [base_url + "/.default"])]


@pytest.mark.parametrize(
    "value",
    ["http://127.0.0.1:1", "ftp://example.test", "https://", "https://user:pw@example.test", "https://example.test/?a=1",
     "management.azure.com", "https://example.test:port"],
)
def test_arm_endpoint_refused(arm, monkeypatch, value):
    monkeypatch.setenv("KT_ARM_ENDPOINT", value)
    vnet = type("V", (), {"id": "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/v", "name": "v"})
    with pytest.raises(ValueError, match="KT_ARM_ENDPOINT must be an https address"):
        Inventory.discoverSpokeGw(Cred(arm), vnet)
    assert arm.requests == []


@pytest.mark.parametrize("value", ["https://user:s3cret-pw@example.test/", "http://user:s3cret-pw@example.test",
                                   "user:s3cret-pw@example.test"])
def test_arm_endpoint_refusal_masks_a_login(arm, monkeypatch, value):
    monkeypatch.setenv("KT_ARM_ENDPOINT", value)
    vnet = type("V", (), {"id": "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/v", "name": "v"})
    with pytest.raises(ValueError) as refused:
        Inventory.discoverSpokeGw(Cred(arm), vnet)
    assert "s3cret-pw" not in str(refused.value) and "***@example.test" in str(refused.value)


# ---------------------------------------------------------------- Terraform writer


@pytest.fixture
def writer(tmp_path, monkeypatch):
    account = tmp_path / "out" / SUB
    account.mkdir(parents=True)
    kt.arm.res.Globals.Globals.setupAccountPath(str(account), None)
    monkeypatch.setattr(Terraform, "DryRun", False)
    Terraform.setCutoverTargetFolder()
    (account / "vnet-a.tf").write_text('module "vnet-a" {\n  source  = "./vnet"\n  cutover = false # set by the switch\n}\n')
    return account


def files(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


ASSOC = {
    "vnet_name": "vnet-a",
    "subnet_id": "/subscriptions/%s/resourceGroups/rg 1/providers/Microsoft.Network/virtualNetworks/vnet-a/subnets/app" % SUB,
    "subnet_ref": "azurerm_subnet.vnet-a_app.id",
    "route_table_id": "/subscriptions/%s/resourceGroups/rg-1/providers/Microsoft.Network/routeTables/vnet-a-main-1" % SUB,
    "route_table_ref": "module.vnet-a.azurerm_route_table_quorvel_managed_main[0].id",
    "rname": "vnet-a_app_vnet-a-main-1",
    "provider": "sub3",
}


def test_revert_record_round_trip(writer):
    assert Terraform.tmp == str(writer / "tmp") and Terraform.isRevertInfoExist() is False
    record = {"vnetid-tf-size": {"vnet-a.tf": 10}, "peering_prop": {}, "vhc_list": {SUB + ":vnet-a": []}}
    Terraform.storeRevertInfo(record)
    Terraform.storeRevertInfo(dict(record, peering_prop={"x": [1]}))
    assert Terraform.isRevertInfoExist() and Terraform.readRevertInfo()["peering_prop"] == {"x": [1]}
    assert files(writer / "tmp") == ["revert.json"]  # no temporary file left
    assert (writer / "tmp" / "revert.json").read_text() == json.dumps(dict(record, peering_prop={"x": [1]}), indent=2)
    Terraform.deleteRevertInfo()
    assert not Terraform.isRevertInfoExist()


def test_cut_back_after_switch(writer, caplog):
    before = (writer / "vnet-a.tf").read_text()
    record = {}
    Terraform.updateCutover({"vnet_name": "vnet-a", "cutover": True})
    Terraform.storeFileSize("vnet-a.tf", record)
    flagged = (writer / "vnet-a.tf").read_text()
    assert "  cutover = true # set by the switch\n" in flagged and record == {"vnetid-tf-size": {"vnet-a.tf": len(flagged)}}
    Terraform.createSubnetAssociationTf(dict(ASSOC))
    tf = (writer / "vnet-a.tf").read_text()
    assert tf[len(flagged):] == (
        '\nresource "azurerm_subnet_route_table_association" "vnet-a_app_vnet-a-main-1" {\n'
        "  provider       = azurerm.sub3\n"
        "  subnet_id      = azurerm_subnet.vnet-a_app.id\n"
        "  route_table_id = module.vnet-a.azurerm_route_table_quorvel_managed_main[0].id\n}\n"
    )
    assert (writer / "terraform-import-associations.sh").read_text() == (
        "terraform import azurerm_subnet_route_table_association.vnet-a_app_vnet-a-main-1 '%s'\n" % ASSOC["subnet_id"])
    assert (writer / "tmp" / "terraform-undo-import-associations.sh").read_text() == (
        "terraform state rm azurerm_subnet_route_table_association.vnet-a_app_vnet-a-main-1\n")
    # the revert: cut back, flag cleared, association scripts gone
    Terraform.revertFile("vnet-a.tf", record)
    Terraform.updateCutover({"vnet_name": "vnet-a", "cutover": False})
    Terraform.deleteSubnetAssociationTf()
    Terraform.deleteUndoSubnetAssociationTf()
    assert (writer / "vnet-a.tf").read_text() == before
    assert files(writer) == ["vnet-a.tf"]
    # no entry for the file: nothing is cut
    Terraform.createSubnetAssociationTf(dict(ASSOC))
    grown = (writer / "vnet-a.tf").read_text()
    caplog.clear()
    Terraform.revertFile("vnet-a.tf", {"vnetid-tf-size": {str(writer / "vnet-a.tf"): 3}})
    assert (writer / "vnet-a.tf").read_text() == grown
    assert "no recorded size" in caplog.text


def test_cut_back_counts_bytes_not_characters(writer):
    # A comment with non-ASCII letters above the module: a size counted in
    # characters would leave part of the association block behind.
    tf = writer / "vnet-a.tf"
    original = "# r\u00e9gion Z\u00fcrich \u2013 \u6771\u4eac\n".encode() + tf.read_bytes()
    tf.write_bytes(original)
    record = {}
    Terraform.updateCutover({"vnet_name": "vnet-a", "cutover": True})
    Terraform.storeFileSize("vnet-a.tf", record)
    flagged = tf.read_bytes()
    assert record["vnetid-tf-size"]["vnet-a.tf"] == len(flagged) > len(flagged.decode())
    Terraform.createSubnetAssociationTf(dict(ASSOC))
    assert tf.read_bytes().startswith(flagged) and len(tf.read_bytes()) > len(flagged)

    Terraform.revertFile("vnet-a.tf", record)
    Terraform.updateCutover({"vnet_name": "vnet-a", "cutover": False})
    assert tf.read_bytes() == original


def test_dry_run_writes_nothing(writer):
    Terraform.storeRevertInfo({"vnetid-tf-size": {}})  # a real record to keep
    record = {"vnetid-tf-size": {"vnet-a.tf": 5}}
    (writer / "terraform-import-associations.sh").write_text("x\n")
    snapshot = {f: (writer / f).read_bytes() for f in files(writer)}
    Terraform.setDryRun()
    Terraform.updateCutover({"vnet_name": "vnet-a", "cutover": True})
    Terraform.createSubnetAssociationTf(dict(ASSOC))
    Terraform.revertFile("vnet-a.tf", record)
    Terraform.storeRevertInfo({"other": 1})
    Terraform.deleteRevertInfo()
    Terraform.deleteSubnetAssociationTf()
    assert {f: (writer / f).read_bytes() for f in files(writer)} == snapshot


@pytest.mark.parametrize(
    "change, message",
    [
        ({"rname": "bad name"}, "association label 'bad name' is not a Terraform identifier"),
        ({"subnet_ref": 'x" }\nresource "y" {'}, "subnet_ref"),
        ({"route_table_ref": "${file(\"/etc/passwd\")}"}, "route_table_ref"),
        ({"provider": "a.b"}, "provider alias"),
        ({"vnet_name": "../elsewhere/vnet-a"}, "is not a single file name"),
    ],
)
def test_association_refused(writer, caplog, change, message):
    before = files(writer), (writer / "vnet-a.tf").read_text()
    Terraform.createSubnetAssociationTf(dict(ASSOC, **change))
    assert (files(writer), (writer / "vnet-a.tf").read_text()) == before
    assert [r.levelno for r in caplog.records] == [logging.ERROR] and message in caplog.text


def test_file_problems_are_errors(writer, caplog):
    (writer / "vnet-b.tf").write_text("module {\n}\n")
    Terraform.updateCutover({"vnet_name": "vnet-b", "cutover": True})
    Terraform.storeFileSize("vnet-c.tf", {})
    Terraform.revertFile("vnet-a.tf", {"vnetid-tf-size": {"vnet-a.tf": 10_000}})
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == [
        "  **Error** cutover attribute is missing in %s/vnet-b.tf" % writer,
        "  **Error** %s/vnet-c.tf NOT found; its size is not recorded" % writer,
        "  **Error** %s/vnet-a.tf holds %d bytes, fewer than the recorded 10000; left as it is"
        % (writer, os.path.getsize(writer / "vnet-a.tf")),
    ]
