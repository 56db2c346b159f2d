"""The Azure window of the README runs end to end against the loopback fakes
(examples/azure/demo.sh), with the samples of examples/azure."""
import os
import pathlib
import subprocess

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
    # web, app, db, batch: the spoke subnet the first switch put on a main
    # table stays there after the revert, and the second switch skips it.
    assert (account / "terraform-import-associations.sh").read_text().count("terraform import ") == 4
    assert (account / "tmp" / "terraform-undo-import-associations.sh").exists()
    assert not (account / "tmp" / "revert.json").exists()
    # Where the output lands, as the README says.
    assert (work / "output" / "log" / "kt.log").exists() and (work / "kt.log").exists()
    assert "vnet-app2 subnets: db -> rt-db-qv, batch -> vnet-app2-main-1" in done.stdout
