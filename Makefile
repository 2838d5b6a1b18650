# The two entry points of the project: `make serve` and `make test`.
BUILD ?= build/main
VENV ?= build/venv
# `make serve`'s environment: the module alone, without the test packages.
SERVE_VENV ?= build/serve-venv
JOBS ?= $(shell nproc)
export CCACHE_NOHASHDIR := true
export CCACHE_BASEDIR := $(CURDIR)
# What ccache needs to cache objects built with a precompiled header.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

PYTHON ?= python3
# The wheel's C++ build honours this as its -j.
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(JOBS)

.PHONY: deps configure build test ctest venv wheel fixture pytest nodetest e2e serve sanitize tsan clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) --parallel $(JOBS)

ctest: build
	cd $(BUILD) && ctest --output-on-failure --parallel $(JOBS)

# The Python test environment: a virtual environment with the pinned test
# packages, made again when the pins change.
$(VENV)/.requirements: requirements-test.txt
	$(PYTHON) -m venv $(VENV)
	$(VENV)/bin/python -m pip install --quiet --disable-pip-version-check -r requirements-test.txt
	touch $@

venv: deps $(VENV)/.requirements

# `pip install .` into the environment $(1): builds the module (C++ under
# build/wheel, incremental and shared by both environments) and installs it,
# only when a source it is built from changed since the last install into
# that environment (tests are not part of the module).
MODULE_SOURCES := CMakeLists.txt pyproject.toml $(wildcard cmake/*) \
	$(shell find packages -path '*/tests' -prune -o -type f -print)
# `make serve` lets the build's own progress through; the tests keep it quiet.
PIP_PROGRESS ?= --quiet
define install_module
	@echo "Building the _morva_sdk module into $(1): the first build compiles every source" \
	  "(about 2 minutes with 8 cores, longer with fewer); later builds only what changed."
	$(1)/bin/python -m pip install $(PIP_PROGRESS) --disable-pip-version-check --force-reinstall --no-deps .
	touch $@
endef

MODULE_STAMP = $(VENV)/.module-installed
$(MODULE_STAMP): $(MODULE_SOURCES) $(VENV)/.requirements
	$(call install_module,$(VENV))

wheel: venv $(MODULE_STAMP)

$(SERVE_VENV)/.created: | deps
	$(PYTHON) -m venv $(SERVE_VENV)
	touch $@

SERVE_MODULE_STAMP = $(SERVE_VENV)/.module-installed
$(SERVE_MODULE_STAMP): $(MODULE_SOURCES) $(SERVE_VENV)/.created
	$(call install_module,$(SERVE_VENV))

# The test-only server program the live-stream tests drive (never in the wheel).
STREAM_FIXTURE = $(abspath $(BUILD)/packages/morva-server/stream_fixture_server)
fixture: configure
	cmake --build $(BUILD) --parallel $(JOBS) --target stream_fixture_server

# The assets as the build fills them in (cmake/MorvaAssets.cmake): the tests
# compare and run these, not the sources with their placeholders.
ASSET_DIR = $(abspath $(BUILD)/packages/morva-server/assets)
pytest: wheel fixture
	MORVA_STREAM_FIXTURE=$(STREAM_FIXTURE) MORVA_ASSET_DIR=$(ASSET_DIR) $(VENV)/bin/python -m pytest

# The hook script and the dashboard script's pure parts, with Node's own test
# runner (standard library only). The hook tests start `serve` through the
# wheel's Python, so this runs after the wheel is installed.
NODE_TESTS := packages/morva-server/tests/node
nodetest: wheel configure
	cmake --build $(BUILD) --parallel $(JOBS) --target morva_server_assets
	MORVA_PYTHON=$(CURDIR)/$(VENV)/bin/python MORVA_ASSET_DIR=$(ASSET_DIR) node --test $(NODE_TESTS)/

test: ctest pytest nodetest

# The real coding agent against the installed hooks, offline (a stand-in of
# the model API), and the whole end-to-end scenario with it
# (test_end_to_end.py also runs in `make pytest`, without the agent): a large
# download, so not part of `make test`.
$(VENV)/.requirements-e2e: requirements-e2e.txt $(VENV)/.requirements
	$(VENV)/bin/python -m pip install --quiet --disable-pip-version-check -r requirements-e2e.txt
	touch $@

e2e: wheel $(VENV)/.requirements-e2e
	$(VENV)/bin/python -m pytest packages/morva-py/tests/test_real_agent.py packages/morva-py/tests/test_end_to_end.py

# The C++ tests built with AddressSanitizer and UndefinedBehaviorSanitizer, in
# a build folder of their own; any finding fails its test. The kill test is
# left to `make test`: it checks files after SIGKILL, which the sanitizers do
# not look at, and under them it takes minutes.
# -O1 and line tables only: the same instrumentation and checks, and stack
# traces that still name file and line, for about half the compile time of
# -O2 with full debug information (the sanitizer stage is the longest of CI).
# No NDEBUG: this is the one build where every assert runs.
SANITIZE_BUILD ?= build/sanitize
SANITIZE_FLAGS = -O1 -g1
sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVA_SANITIZE=address,undefined \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(SANITIZE_FLAGS)" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$(SANITIZE_FLAGS)"
	cmake --build $(SANITIZE_BUILD) --parallel $(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure --parallel $(JOBS) -E SessionFilesKill

# The tests of the session store, its locks, ingest and the routes built with
# ThreadSanitizer, in a build folder of their own; run by hand, not in CI (a
# whole build under it takes long). Every session has its own lock beside the
# map's, and these are the tests that race them.
TSAN_BUILD ?= build/tsan
TSAN_TESTS ?= SessionStore|KeptReaders|FairRwLock|SessionIsolation|SessionCreation|IngestEvent|IngestBatch|SessionRoutes|SessionControl|ReportsConcurrency|DeletionFiles|EventStream|CancelledWaits
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVA_SANITIZE=thread
	cmake --build $(TSAN_BUILD) --parallel $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure --parallel $(JOBS) -R '$(TSAN_TESTS)'

# The supervision server on PORT (when it is taken, the next free one above it),
# until Ctrl+C. A port that is not a number from 1 to 65535 is refused before
# anything is installed or built.
PORT ?= 3000
ifneq ($(filter serve,$(MAKECMDGOALS)),)
  PORT_TEXT := $(subst ',,$(PORT))
  PORT_OK := $(if $(filter $(PORT),$(PORT_TEXT)),$(shell printf '%s' '$(PORT_TEXT)' | grep -qxE '[1-9][0-9]{0,4}' \
    && [ '$(PORT_TEXT)' -ge 1 ] && [ '$(PORT_TEXT)' -le 65535 ] && echo yes))
  ifneq ($(PORT_OK),yes)
    $(error PORT must be a number from 1 to 65535, not '$(PORT)')
  endif
endif
# serve's RuntimeError (another server holds the home, no free port) is one
# line and a failing status, not a traceback; any other exception is a fault
# and keeps its traceback.
SERVE_ERRORS_AS_ONE_LINE := import sys; sys.excepthook = lambda kind, error, trace: \
  print(f'Error: {error}', file=sys.stderr) if kind is RuntimeError else sys.__excepthook__(kind, error, trace)
serve: PIP_PROGRESS = --verbose
serve: deps $(SERVE_MODULE_STAMP)
	@$(SERVE_VENV)/bin/python -u -c "$(SERVE_ERRORS_AS_ONE_LINE); import _morva_sdk; _morva_sdk.serve($(PORT))"

clean:
	rm -rf build
