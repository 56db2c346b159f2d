"""Extensions of the fake ARM (fakes.arm) for the legacy utilities: virtual
machines with a power state, their power-off and start actions, and the
deletion of one route of a route table, added to one fake by `install`.

    import fakes.arm_vm as arm_vm

    def test_something(arm):
        arm_vm.install(arm)
        arm_vm.add_vm(arm, SUB, "rg-1", "vm-1")
        ...
        assert arm_vm.power(arm, SUB, "rg-1", "vm-1") == "stopped"
"""
from .arm import ArmError, _key

_VM = (
    r"/subscriptions/(?P<sub>[^/]+)/resourcegroups/(?P<rg>[^/]+)"
    r"/providers/microsoft\.compute/virtualmachines/(?P<vm>[^/]+)"
)
_ROUTE_TABLE = r"/subscriptions/[^/]+/resourcegroups/[^/]+/providers/microsoft\.network/routetables/[^/]+"


def _states(fake):
    if not hasattr(fake, "vm_power"):
        fake.vm_power = {}  # (sub, rg, vm) in lower case -> "running" or "stopped"
    return fake.vm_power


def add_vm(fake, sub, rg, name, power="running"):
    fake.add_resource_group(sub, rg)
    _states(fake)[(sub.lower(), rg.lower(), name.lower())] = power


def power(fake, sub, rg, name):
    return _states(fake).get((sub.lower(), rg.lower(), name.lower()))


def _set_power(fake, sub, rg, vm, state):
    key = (sub.lower(), rg.lower(), vm.lower())
    if key not in _states(fake):
        raise ArmError(404, "ResourceNotFound", "The Resource 'Microsoft.Compute/virtualMachines/%s' was not found." % vm)
    _states(fake)[key] = state
    return fake.accepted()


def _power_off(fake, request, sub, rg, vm):
    return _set_power(fake, sub, rg, vm, "stopped")


def _start(fake, request, sub, rg, vm):
    return _set_power(fake, sub, rg, vm, "running")


def _delete_route(fake, request, table, route):
    doc = fake.resources.get(_key(table))
    if doc is None:
        raise ArmError(404, "ResourceNotFound", "The route table '%s' was not found." % table.rsplit("/", 1)[1])
    routes = doc["properties"]["routes"]
    kept = [r for r in routes if r.get("name", "").lower() != route.lower()]
    if len(kept) == len(routes):
        return 204, None
    routes[:] = kept
    return 200, None


def install(fake):
    """Adds the handlers of this module to `fake`; returns the fake."""
    fake.route("POST", _VM + r"/poweroff", _power_off)
    fake.route("POST", _VM + r"/start", _start)
    fake.route("DELETE", r"(?P<table>" + _ROUTE_TABLE + r")/routes/(?P<route>[^/]+)", _delete_route)
    return fake
