"""Fixtures shared by the whole suite.

Every test runs in its own working folder, with the process-wide state of the
package (the logging dictionary and the logging tree, the exit status held by
Runmark, the account paths of Globals) put back afterwards.
"""
import contextlib
import copy
import logging
import logging.config
import os
import subprocess
import sys
import textwrap

import pytest

import kt.arm.res.Globals
import kt.arm.res.InputScope
import kt.core.Runmark
import kt.tracesetup
from fakes.arm import arm  # noqa: F401  (the fake ARM fixture, for every test)

_GLOBALS_ATTRS = ("tmpPath", "relativeTmpPath", "accountPath", "qrvProviderVer", "dryRun")


def _reset_input_scope():
    # The Azure credential context is one instance per process, as Runmark.
    cls = kt.arm.res.InputScope.InputScope
    for name in ("instance", "logger", "subscriptionMap", "dry_run"):
        if name in cls.__dict__:
            delattr(cls, name)


def _reset_runmark():
    cls = kt.core.Runmark.Runmark
    for name in ("instance", "status"):
        if name in cls.__dict__:
            delattr(cls, name)


@pytest.fixture(autouse=True)
def isolated_state(tmp_path, monkeypatch):
    with isolation(tmp_path, monkeypatch):
        yield


@contextlib.contextmanager
def isolation(folder, monkeypatch):
    """Runs in `folder`, with the package's process-wide state put back afterwards."""
    monkeypatch.chdir(folder)
    monkeypatch.delenv("quorvel_controller_user", raising=False)
    monkeypatch.delenv("quorvel_controller_password", raising=False)
    _reset_input_scope()
    try:
        with process_state_kept():
            yield
    finally:
        _reset_input_scope()


@contextlib.contextmanager
def process_state_kept():
    """What a command run in this process changes for the whole process is
    put back after: the logging dictionary, the handlers, levels and
    propagation of the package's logger, the discovery's per-VPC logger "res"
    and the root, the loggers a dictionary installed disabled, the account
    paths of Globals and the exit status. Module fixtures that run commands
    use it too, as they run before each test's own isolation."""
    config = kt.tracesetup.logging_config
    saved_config = copy.deepcopy(config)
    globals_cls = kt.arm.res.Globals.Globals
    saved_globals = {name: globals_cls.__dict__[name] for name in _GLOBALS_ATTRS}
    loggers = [logging.getLogger(name) for name in ("kt", "res", None)]
    saved_loggers = [(list(logger.handlers), logger.level, logger.propagate) for logger in loggers]
    kept = {handler for handlers, _, _ in saved_loggers for handler in handlers}
    _reset_runmark()
    try:
        yield
    finally:
        for logger, (handlers, level, propagate) in zip(loggers, saved_loggers):
            for handler in list(logger.handlers):
                if handler not in kept:
                    handler.close()
            logger.handlers[:], logger.level, logger.propagate = handlers, level, propagate
        for logger in logging.Logger.manager.loggerDict.values():
            if isinstance(logger, logging.Logger):
                logger.disabled = False
        config.clear()
        config.update(saved_config)
        for name, value in saved_globals.items():
            setattr(globals_cls, name, value)
        _reset_runmark()


@pytest.fixture
def install_logging():
    """Installs the package's logging dictionary as a command does."""

    def install():
        logging.config.dictConfig(kt.tracesetup.logging_config)

    return install


@pytest.fixture
def exit_status():
    """The exit status a command would end with."""
    return lambda: kt.core.Runmark.Runmark().getStatus()


def moto_env(monkeypatch, region, session_token=False):
    """The environment of a test against moto: test credentials for `region`,
    nothing that would send a client elsewhere."""
    for name in ("AWS_ENDPOINT_URL", "AWS_PROFILE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "testing")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "testing")
    if session_token:
        monkeypatch.setenv("AWS_SESSION_TOKEN", "testing")
    monkeypatch.setenv("AWS_DEFAULT_REGION", region)


def place_text(path):
    """A place in an input as a stop line names it: `account_info[0].vnets[1].vnet_name`
    for the steps ("account_info", 0, "vnets", 1, "vnet_name")."""
    text = ""
    for step in path:
        text += "[%d]" % step if isinstance(step, int) else ("." if text else "") + step
    return text


def run_python(code, cwd, env=None, stdin=None):
    """Runs `code` in a fresh interpreter, for behaviour that happens at import
    time or ends the process. Returns the CompletedProcess."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=str(cwd),
        env=full_env,
        input=stdin,
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.fixture
def python_run(tmp_path):
    return lambda code, **kw: run_python(code, kw.pop("cwd", tmp_path), **kw)
