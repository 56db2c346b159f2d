// The input source of the VNet CIDR management command: the three operations
// through which the command reads either kind of input.
#include <pybind11/eval.h>

#include "ktpy.hpp"

namespace {

// The abstract operations are marked as the host's abstract methods, so the
// class itself, and a source that leaves one out, cannot be constructed.
const char* const kAbstract = R"(
import abc

@abc.abstractmethod
def getAccountList(self, accounts_data):
    """The input's subscription entries, in the shape of the vnet_cidr list."""

@abc.abstractmethod
def intLogLocation(self, accounts_data):
    """Points the run log and the alert log into the input's log folder; returns the logging-setup module."""

@abc.abstractmethod
def getVnetCidrSubscriptionInfo(self, accounts_data):
    """The credential map of the input."""
)";

}  // namespace

PYBIND11_MODULE(SpanSourceBase, m) {
  kt::Module::init(m);
  py::dict ns;
  py::exec(kAbstract, ns);
  kt::ClassBuilder("SpanSourceBase", py::make_tuple(kt::import("abc").attr("ABC")),
                   "The input source of the VNet CIDR management command.")
      .attr("getAccountList", ns["getAccountList"])
      .attr("intLogLocation", ns["intLogLocation"])
      .attr("getVnetCidrSubscriptionInfo", ns["getVnetCidrSubscriptionInfo"])
      .build(m);
}
