"""SSH helpers of the test suite, as the legacy connectivity checks call them
(`tests.ssh_helpers`): a recording double.

It opens no connection and runs nothing. Each call is recorded in `calls`
(the password only as whether one was given, never its value) and answered as
scripted through `launch_answer` and `ping_answer`; `reset()` puts everything
back. The ping it would send is built only from a parsed IP address and a
whole count (`ping_command`), never from the caller's raw text.
"""
import ipaddress

calls = []  # (operation, details) in the order received
launch_answer = True  # False: launch_ssh_client answers None (no client)
ping_answer = True  # what ping_aws_user_instance answers


class SshClient:
    def __init__(self, host, username, key_file):
        self.host = host
        self.username = username
        self.key_file = key_file
        self.closed = False

    def __repr__(self):
        return "SshClient(%s@%s)" % (self.username, self.host)


def reset():
    global launch_answer, ping_answer
    calls.clear()
    launch_answer = True
    ping_answer = True


def ping_command(address, count):
    """The ping that would run on the remote host, as an argument list."""
    ip = ipaddress.ip_address(address)  # ValueError for anything but an address
    if isinstance(count, bool) or not isinstance(count, int) or count < 1:
        raise ValueError("ping count must be a whole number above 0, not %r" % (count,))
    return ["ping", "-c", str(count), str(ip)]


def launch_ssh_client(logger, host, username, password, key_file=None):
    calls.append(("launch", {"host": host, "username": username, "password": password is not None, "key_file": key_file}))
    logger.debug("ssh client for %s@%s", username, host)
    if not launch_answer:
        return None
    return SshClient(host, username, key_file)


def ping_aws_user_instance(logger, client, address, vnet_name, retry=10):
    command = ping_command(address, retry)
    calls.append(("ping", {"client": client, "address": address, "vnet_name": vnet_name, "command": command}))
    logger.debug("ping from %s: %s", client.host, " ".join(command))
    return ping_answer


def close_ssh_client(logger, client):
    calls.append(("close", {"client": client}))
    client.closed = True
