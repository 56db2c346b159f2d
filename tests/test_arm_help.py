"""`--help` of the Azure commands: no option described as doing what it does
not do, and every help ending with the environment variables the command
reads and its exit statuses."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

SECRET_NOTE = "arm_application_secret_env"  # the variables the input names
ARM = ["KT_ARM_ENDPOINT", "AZURE_AUTHORITY_HOST"]

# launcher -> (environment variables named, exit statuses in order, texts that must not appear)
COMMANDS = {
    "kt.arm.cutover": (["quorvel_controller_user", "quorvel_controller_password", SECRET_NOTE] + ARM + ["AWS_"],
                       ["0", "40", "1", "2", "130"], []),
    "kt.arm.cleanup": ([SECRET_NOTE] + ARM + ["AWS_"], ["0", "40", "1", "2", "130"],
                       ["Delete origin UDRs, and Peerings"]),
    "kt.arm.forerun": ([SECRET_NOTE] + ARM + ["AWS_"], ["0", "40", "1", "2", "130"],
                       ["revert subnet to default route table association"]),
    "kt.arm.stage": (["AZURE_SUBSCRIPTION_ID", "AZURE_TENANT_ID", "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET"] + ARM,
                     ["0", "40", "1", "2", "130"],
                     ["Get VPC info from account(s)", "Output route table in tfvars.json"]),
    "kt.arm.span_admin": ([SECRET_NOTE] + ARM, ["0", "40", "1", "2", "130"], ["add qvl_cidr to vnet"]),
    "kt.arm.qvl_widen": (["ARM_TENANT_ID", "ARM_CLIENT_ID", "ARM_CLIENT_SECRET"] + ARM, ["0", "1", "2", "130"],
                         ["remote given cidr", "add qvl_cidr to vnet"]),
}


@pytest.fixture(scope="module")
def helps():
    out = {}
    for module in COMMANDS:
        done = subprocess.run([sys.executable, "-m", module, "--help"], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        out[module] = done.stdout
    return out


@pytest.mark.parametrize("module", sorted(COMMANDS))
def test_help_ends_with_the_environment_and_the_exit_statuses(helps, module):
    names, statuses, wrong = COMMANDS[module]
    text = helps[module]
    for phrase in wrong:
        assert phrase not in text
    # The two closing sections, in this order, after the options.
    head, sep, rest = text.partition("\nenvironment:\n")
    assert sep and "-h, --help" in head, text
    environment, sep, exits = rest.partition("\nexit status:\n")
    assert sep, text
    for name in names:
        assert name in environment, (module, name)
    assert re.findall(r"^  (\d+) ", exits, re.M) == statuses


def test_stage_help_says_what_its_options_do(helps):
    text = " ".join(helps["kt.arm.stage"].split())
    assert "--tfvars_json accepted and ignored: changes nothing" in text
    assert "--ctrl_user CTRL_USER controller user name (the password is asked for); required for a forward run" in text


@pytest.mark.parametrize("module, wrong, right", [
    ("kt.purge_hop", "1.1.1.2.0/24", "10.1.1.0/24,10.1.2.0/24"),
    ("kt.limits_admin", None, "the name of the role to assume in the account (not an ARN)"),
    ("kt.planaid", "pre_destory", "--pre_destroy even a VPC whose traffic was switched"),
])
def test_aws_command_help_texts_say_what_the_arguments_are(module, wrong, right):
    done = subprocess.run([sys.executable, "-m", module, "--help"], capture_output=True, text=True, timeout=60)
    text = " ".join(done.stdout.split())
    assert done.returncode == 0
    if wrong:
        assert wrong not in text
    assert right in text


# A Ctrl-C while a command loads its modules: the hook below interrupts the
# import of a cloud library, as the operator's key would.
INTERRUPTING_SITE = """
import builtins
_real = builtins.__import__
def _import(name, *args, **kwargs):
    if name.startswith(%r):
        raise KeyboardInterrupt
    return _real(name, *args, **kwargs)
builtins.__import__ = _import
"""


@pytest.mark.parametrize("start, library", [
    (["-m", "kt.arm.cutover"], "azure.mgmt.network"),
    (["-m", "kt.discovery"], "boto3"),
    (["kt-arm-stage"], "azure.mgmt.network"),
    (["kt-purge-hop"], "boto3"),
])
def test_ctrl_c_while_a_command_loads_is_an_interrupt(tmp_path, start, library):
    (tmp_path / "sitecustomize.py").write_text(INTERRUPTING_SITE % library)
    argv = [sys.executable] + start if start[0] == "-m" else [str(pathlib.Path(sys.executable).parent / start[0])]
    env = dict(os.environ, PYTHONPATH=str(tmp_path))

    done = subprocess.run(argv + ["--help"], capture_output=True, text=True, timeout=60, env=env, cwd=str(tmp_path))

    assert done.returncode == 130, done.stderr
    assert done.stderr.strip().splitlines() == ["**Error** Interrupted"]


# A Ctrl-C as a command ends: the hook sends the interrupt as the command's
# main returns, after the command's own handling of one is over.
LATE_INTERRUPT_SITE = """
import importlib, os, signal
_real_import = importlib.import_module
def _import(name, *args, **kwargs):
    module = _real_import(name, *args, **kwargs)
    if name.startswith("kt.") and hasattr(module, "main") and not hasattr(module, "_late"):
        real_main = module.main
        def main():
            try:
                real_main()
            finally:
                os.kill(os.getpid(), signal.SIGINT)
        module.main, module._late = main, True
    return module
importlib.import_module = _import
"""


@pytest.mark.parametrize("start", [["-m", "kt.arm.cutover"], ["kt-discovery"]])
def test_ctrl_c_as_a_command_ends_is_one_line_not_a_traceback(tmp_path, start):
    (tmp_path / "sitecustomize.py").write_text(LATE_INTERRUPT_SITE)
    argv = [sys.executable] + start if start[0] == "-m" else [str(pathlib.Path(sys.executable).parent / start[0])]
    env = dict(os.environ, PYTHONPATH=str(tmp_path))

    done = subprocess.run(argv + ["--help"], capture_output=True, text=True, timeout=60, env=env, cwd=str(tmp_path))

    assert done.returncode == 130, done.stderr
    assert done.stderr.strip().splitlines() == ["**Error** Interrupted"]
