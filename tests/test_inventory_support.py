"""Shared doubles of the discovery library tests (no tests of its own): a log
recorder, a fake EC2 client and resource objects for route shapes that moto
cannot produce."""
import logging
from types import SimpleNamespace

import pytest

import kt.inventory
from kt.hopsheet import HopSheet

Inventory = kt.inventory.Inventory


class Recorder(logging.Handler):
    """Keeps every record of the module logger as (level name, message)."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append((record.levelname, record.getMessage()))

    def attach(self):
        """(Re)attaches to the module logger: installing the logging
        dictionary clears the handlers of the kt loggers below it."""
        logger = logging.getLogger("kt.inventory")
        logger.setLevel(logging.DEBUG)
        if self not in logger.handlers:
            logger.addHandler(self)

    def texts(self, level=None):
        return [m for lv, m in self.lines if level is None or lv == level]

    def problems(self):
        """The WARNING and ERROR lines, in order."""
        return [(lv, m) for lv, m in self.lines if lv in ("WARNING", "ERROR")]


@pytest.fixture
def log():
    logger = logging.getLogger("kt.inventory")
    recorder = Recorder()
    level = logger.level
    recorder.attach()
    yield recorder
    logger.removeHandler(recorder)
    logger.setLevel(level)


@pytest.fixture(autouse=True)
def inventory_state(monkeypatch):
    """The class attributes the operations fill, fresh for each test."""
    monkeypatch.setattr(Inventory, "vpcHopSheetALert", {})
    had_region = "region" in Inventory.__dict__
    saved = Inventory.__dict__.get("region")
    yield
    if had_region:
        Inventory.region = saved
    elif "region" in Inventory.__dict__:
        del Inventory.region


class FakeTable:
    """An EC2 route-table resource: id, tags and associations_attribute."""

    def __init__(self, rtb_id, routes, subnets=(), main=False, tags=None, associations=None):
        self.id = rtb_id
        self.routes = list(routes)
        self.tags = tags
        if associations is None:
            associations = [{"Main": False, "SubnetId": s, "RouteTableId": rtb_id} for s in subnets]
            if main:
                associations.append({"Main": True, "RouteTableId": rtb_id})
        self.associations_attribute = associations


class FakeVpc:
    def __init__(self, vpc_id, tables):
        self.id = vpc_id
        self.route_tables = SimpleNamespace(all=lambda: iter(tables))


class FakeEc2:
    """describe_route_tables over FakeTables, plus canned replies by call name."""

    def __init__(self, tables=(), **replies):
        self.tables = {t.id: t for t in tables}
        self.replies = replies
        self.calls = []

    def describe_route_tables(self, RouteTableIds):
        self.calls.append(("describe_route_tables", RouteTableIds))
        return {"RouteTables": [{"RouteTableId": i, "Routes": self.tables[i].routes} for i in RouteTableIds]}

    def __getattr__(self, name):
        replies = self.__dict__["replies"]
        if name not in replies:
            raise AttributeError(name)

        def call(**kwargs):
            self.calls.append((name, kwargs))
            reply = replies[name]
            return reply(**kwargs) if callable(reply) else reply

        return call


class RecordingHopSheet(HopSheet):
    """The route-table model, noting each route the discovery hands it."""

    made = []

    def __init__(self, rtb_id, tags=None):
        super().__init__(rtb_id, tags)
        self.added = []
        RecordingHopSheet.made.append(self)

    def add(self, route):
        self.added.append(route.getDest())
        super().add(route)


@pytest.fixture
def models(monkeypatch):
    """Puts the recording route-table model in place; returns {rtb id: model}."""
    RecordingHopSheet.made = []
    monkeypatch.setattr(kt.inventory, "HopSheet", RecordingHopSheet)

    class Made(dict):
        def __missing__(self, key):
            for m in RecordingHopSheet.made:
                if m.getId() == key:
                    return m
            raise KeyError(key)

    return Made()


def route_line(dest, nhop, origin):
    """One line of the printed route table."""
    return "  " + dest.ljust(25) + nhop.ljust(30) + origin
