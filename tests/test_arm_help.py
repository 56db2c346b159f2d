"""`--help` of the Azure commands: no option described as doing what it does
not do, and every help ending with the environment variables the command
reads and its exit statuses."""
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
