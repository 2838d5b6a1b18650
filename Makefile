# The two entry points of the project: `make serve` and `make test`.
BUILD ?= build/main
VENV ?= build/venv
JOBS ?= $(shell nproc)
export CCACHE_NOHASHDIR := true
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: deps configure build test ctest pytest nodetest serve clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) --parallel $(JOBS)

ctest: build
	cd $(BUILD) && ctest --output-on-failure --parallel $(JOBS)

test: ctest

clean:
	rm -rf build
