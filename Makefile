# One-command set-up: a virtual environment in the checkout, the package built
# into it (the build folder is kept, so a rebuild compiles only what changed).
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
TOOLS  := $(VENV)/.build-tools

.PHONY: build test demo demo-azure clean

$(TOOLS):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.9" "pybind11>=2.12" ninja cmake
	touch $(TOOLS)

build: $(TOOLS)
	CMAKE_BUILD_PARALLEL_LEVEL=$${CMAKE_BUILD_PARALLEL_LEVEL:-$$(nproc)} \
	  $(PY) -m pip install -q --no-build-isolation ".[test]"

# The suite runs on every core; `$(PY) -m pytest tests` runs it in one process.
test: build
	$(PY) -m pytest -q -n auto tests

# The AWS discovery on the bundled sample landscape, against a local AWS emulator.
demo: build
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" bash examples/aws/demo.sh

# The Azure window (pre-stage, stage, switch, revert, switch, clean-up) on the
# samples of examples/azure, against the loopback fakes of tests/fakes.
demo-azure: build
	bash examples/azure/demo.sh

clean:
	rm -rf build $(VENV)
