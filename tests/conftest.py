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

    config = kt.tracesetup.logging_config
    saved_config = copy.deepcopy(config)
    globals_cls = kt.arm.res.Globals.Globals
    saved_globals = {name: globals_cls.__dict__[name] for name in _GLOBALS_ATTRS}
    kt_logger = logging.getLogger("kt")
    root = logging.getLogger()
    saved_kt = (list(kt_logger.handlers), kt_logger.level, kt_logger.propagate)
    saved_root = (list(root.handlers), root.level)
    _reset_runmark()
    _reset_input_scope()

    try:
        yield
    finally:
        for logger in (kt_logger, root):
            for handler in list(logger.handlers):
                if handler not in saved_kt[0] and handler not in saved_root[0]:
                    handler.close()
        kt_logger.handlers[:], kt_logger.level, kt_logger.propagate = saved_kt
        root.handlers[:], root.level = saved_root
        for logger in logging.Logger.manager.loggerDict.values():
            if isinstance(logger, logging.Logger):
                logger.disabled = False
        config.clear()
        config.update(saved_config)
        for name, value in saved_globals.items():
            setattr(globals_cls, name, value)
        _reset_runmark()
        _reset_input_scope()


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
