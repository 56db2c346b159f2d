"""The Azure window of the README runs end to end against the loopback fakes
(examples/azure/demo.sh), with the samples of examples/azure."""
import os
import pathlib
import subprocess
import sys

from fakes.controller import controller  # noqa: F401  (fixture)

ROOT = pathlib.Path(__file__).resolve().parent.parent
SUB = "11111111-1111-4111-8111-111111111111"


def test_the_azure_demo_runs_the_window_on_the_samples(tmp_path):
    work = tmp_path / "demo"
    env = {k: v for k, v in os.environ.items() if k != "KT_DEMO_DIR"}
    done = subprocess.run(["bash", str(ROOT / "examples" / "azure" / "demo.sh"), str(work)], env=env,
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "== Every step ended as expected" in done.stdout

    account = work / "output" / SUB
    # The final switch stands: both VNet files switched, with their
    # association blocks; the clean-up took the revert record away.
    for vnet in ("vnet-app1", "vnet-app2"):
        text = (account / (vnet + ".tf")).read_text()
        assert "cutover        = true" in text and 'resource "azurerm_subnet_route_table_association"' in text
    assert "module.vnet-app2.azurerm_route_table_quorvel_managed[\"rt-db-qv\"].id" in (
        account / "vnet-app2.tf").read_text()
    # web, app, db, batch: the switch leaves the spoke subnet alone both ways.
    assert (account / "terraform-import-associations.sh").read_text().count("terraform import ") == 4
    assert (account / "tmp" / "terraform-undo-import-associations.sh").exists()
    assert not (account / "tmp" / "revert.json").exists()
    # Where the output lands, as the README says.
    assert (work / "output" / "log" / "kt.log").exists() and (work / "kt.log").exists()
    assert "vnet-app2 subnets: db -> rt-db-qv, batch -> vnet-app2-main-1, quorvel-spoke-subnet -> (none)" in done.stdout
    # The stage made each gateway by its vnets name in its own VNet's spoke
    # subnet; the revert attached each gateway again and gave it back its
    # former advertisement. The controller's listing does not say which tables
    # a gateway was attached with: the revert attaches it with the staged ones.
    revert = done.stdout.split("== 6.")[1].split("== 7.")[0]
    for gw, subnet, tables in (
        ("azu-use-app1-gw", "10.1.255.240/28", "vnet-app1-main-1:rg-app,vnet-app1-main-2:rg-app"),
        ("azu-use-app2-gw", "10.2.255.240/28", "vnet-app2-main-1:rg-app,vnet-app2-main-2:rg-app,rt-db-qv:rg-app"),
    ):
        line = "controller: %s in %s~~eastus-az-1, advertises (its default); attached to azu-use-transit-gw with %s\n" % (
            gw, subnet, tables)
        assert line in revert, revert

def test_a_stage_revert_reads_controller_ip_only_with_ctrl_user(arm, controller, tmp_path):  # noqa: F811
    """As the stage sample says: a revert reads no key of the stage input,
    unless it is given --ctrl_user; then it needs controller_ip and logs in."""
    arm.add_vnet(SUB, "rg-app", "vnet-app1", ["10.1.0.0/16"])
    (tmp_path / "stage.yaml").write_text("{}\n")
    env = dict(os.environ)
    env.update(arm.env, AZURE_SUBSCRIPTION_ID=SUB, AZURE_TENANT_ID=arm.tenant_id, AZURE_CLIENT_ID=arm.client_id,
               AZURE_CLIENT_SECRET=arm.client_secret)

    def stage(*args, stdin=None):
        return subprocess.run([sys.executable, "-m", "kt.arm.stage", "stage.yaml", "--revert"] + list(args),
                              cwd=str(tmp_path), env=env, input=stdin, capture_output=True, text=True, timeout=120,
                              start_new_session=True)

    plain = stage()
    assert plain.returncode == 0, plain.stdout + plain.stderr
    assert controller.requests == []

    without_ip = stage("--ctrl_user", "admin", stdin="x\n")
    assert without_ip.returncode == 1
    assert "'controller_ip' (the controller's address) is required with --ctrl_user" in without_ip.stdout + \
        without_ip.stderr + (tmp_path / "kt.log").read_text()

    (tmp_path / "stage.yaml").write_text("controller_ip: %s\n" % controller.address)
    with_ip = stage("--ctrl_user", controller.user, stdin=controller.password + "\n")
    assert with_ip.returncode == 0, with_ip.stdout + with_ip.stderr
    assert controller.actions() == ["login"]
