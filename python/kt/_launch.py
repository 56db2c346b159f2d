"""How a command starts: its module is loaded, then its main runs.

Loading takes a second or two (the cloud libraries come with it); Ctrl-C in
that time ends the command as it would later in the run, with one line and
status 130, and not with the import machinery's traceback. So does a Ctrl-C
that comes as the command ends, after its own handling of one; once the
command is over, the process winds down with Ctrl-C ignored. The launchers
(`python -m kt.arm.cutover`, ...) and the console scripts both start here.
"""
import importlib
import logging
import signal
import sys


def _interrupted(error):
    """True when the error is an interrupt, or a failed import caused by one
    (an extension module that is interrupted while it loads reports
    "initialization failed" with the interrupt as its cause)."""
    seen = set()
    while error is not None and id(error) not in seen:
        if isinstance(error, KeyboardInterrupt):
            return True
        seen.add(id(error))
        error = error.__cause__ or error.__context__
    return False


def run(module):
    try:
        main = importlib.import_module(module).main
    except (KeyboardInterrupt, ImportError) as error:
        if not _interrupted(error):
            raise
        sys.stderr.write("**Error** Interrupted\n")
        sys.exit(130)
    try:
        main()
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        _say_interrupted()
        sys.exit(130)
    finally:
        # The command is over: a Ctrl-C now would only cut the process short
        # while it closes its files.
        signal.signal(signal.SIGINT, signal.SIG_IGN)


def _say_interrupted():
    """The line of an interrupt, in the run log too once the command set one up."""
    log = logging.getLogger("kt")
    if log.hasHandlers():
        log.error("**Error** Interrupted")
    else:
        sys.stderr.write("**Error** Interrupted\n")


def _command(module):
    def start():
        run(module)

    start.__name__ = module.rsplit(".", 1)[-1].lstrip("_")
    return start


discovery = _command("kt._discovery")
planaid = _command("kt._planaid")
limits_admin = _command("kt._limits_admin")
purge_hop = _command("kt._purge_hop")
portal_hop = _command("kt._portal_hop")
arm_cutover = _command("kt.arm._cutover")
arm_forerun = _command("kt.arm._forerun")
arm_stage = _command("kt.arm._stage")
arm_cleanup = _command("kt.arm._cleanup")
arm_span_admin = _command("kt.arm._span_admin")
arm_qvl_widen = _command("kt.arm._qvl_widen")
