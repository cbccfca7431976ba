# plovan.sdk: the two set-up commands of the README are `make demo` and `make test`; both set up a
# fresh machine (system packages, .venv, the package) and are quick when nothing changed.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
CTEST := $(VENV)/bin/ctest
JOBS ?= $(shell nproc)

SYS_PKGS := g++ libboost1.81-dev libgtest-dev
FUZZ_PKGS := clang-14 libclang-rt-14-dev
FUZZ_SECONDS ?= 60

SOURCES := $(shell find src python cmake -type f -not -path '*/__pycache__/*' 2>/dev/null) \
           CMakeLists.txt pyproject.toml

.PHONY: demo test sysdeps fuzzdeps install dev-build test-cpp test-python test-asan test-tsan \
        test-numpy1 fuzz bench clean

# Starts the simulated hub on loopback, streams from it (writing a plot), sends a few commands.
demo: install
	$(VPY) examples/demo.py

test: install dev-build
	$(CTEST) --test-dir build/dev --output-on-failure
	PYTHONPATH=build/dev/testmod $(VPY) -m pytest -q

# System packages: installed with apt when running as root, otherwise the exact command is shown.
define ensure_packages
	@missing=$$(for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done | xargs); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "Missing system packages. Run: sudo apt-get install -y $$missing"; exit 1; \
	  fi; \
	fi
endef

sysdeps:
	$(call ensure_packages,$(SYS_PKGS))

fuzzdeps: sysdeps
	$(call ensure_packages,$(FUZZ_PKGS))

$(VENV)/.deps: pyproject.toml | sysdeps
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q "scikit-build-core>=0.10" "cmake>=3.26" ninja
	touch $@

# The package as users get it (a wheel built by scikit-build-core), with its test extras.
$(VENV)/.installed: $(VENV)/.deps $(SOURCES)
	$(VPY) -m pip install -q --no-build-isolation ".[test,demo]"
	touch $@

install: $(VENV)/.installed

# C++ unit tests, the test-only extension and a staging tree of the package.
build/%/CMakeCache.txt: | $(VENV)/.deps
	$(CMAKE) -S . -B build/$* -G Ninja -DPython_EXECUTABLE=$(abspath $(VPY)) $(CMAKE_ARGS_$*)

CMAKE_ARGS_dev := -DPLOVAN_DEV=ON
CMAKE_ARGS_asan := -DPLOVAN_DEV=ON -DPLOVAN_SANITIZE=address,undefined
CMAKE_ARGS_tsan := -DPLOVAN_DEV=ON -DPLOVAN_PYTHON=OFF -DPLOVAN_SANITIZE=thread
CMAKE_ARGS_fuzz := -DPLOVAN_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14
CMAKE_ARGS_bench := -DPLOVAN_BENCH=ON -DPLOVAN_PYTHON=OFF -DCMAKE_BUILD_TYPE=Release

dev-build: build/dev/CMakeCache.txt
	$(CMAKE) --build build/dev -j$(JOBS)

test-cpp: dev-build
	$(CTEST) --test-dir build/dev --output-on-failure

test-python: install dev-build
	PYTHONPATH=build/dev/testmod $(VPY) -m pytest -q

# AddressSanitizer + UndefinedBehaviorSanitizer: the C++ tests, then the Python tests against the
# sanitized extension from the staging tree (the sanitizer runtimes preloaded into Python).
ASAN_RT = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
test-asan: install build/asan/CMakeCache.txt
	$(CMAKE) --build build/asan -j$(JOBS)
	$(CTEST) --test-dir build/asan --output-on-failure
	PYTHONPATH=build/asan/stage:build/asan/testmod LD_PRELOAD="$(ASAN_RT)" PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(VPY) -m pytest -q -p no:cacheprovider

# ThreadSanitizer over the C++ tests (channels, the session with its forwarding thread).
test-tsan: build/tsan/CMakeCache.txt
	$(CMAKE) --build build/tsan -j$(JOBS) --target plovan_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/plovan_tests

# The whole Python suite once more under NumPy 1.x.
test-numpy1: install dev-build
	[ -x .venv-np1/bin/python ] || $(PYTHON) -m venv .venv-np1
	.venv-np1/bin/python -m pip install -q "numpy<2" "scikit-build-core>=0.10" "cmake>=3.26" ninja
	.venv-np1/bin/python -m pip install -q --no-build-isolation ".[test]" --config-settings=build-dir=build/wheel-np1
	.venv-np1/bin/python -c "import numpy, sys; sys.exit(int(numpy.__version__.split('.')[0]) >= 2)"
	PYTHONPATH=build/dev/testmod .venv-np1/bin/python -m pytest -q -p no:cacheprovider

# libFuzzer targets with ASan and UBSan, each run for FUZZ_SECONDS from its seed corpus.
fuzz: fuzzdeps build/fuzz/CMakeCache.txt
	$(CMAKE) --build build/fuzz -j$(JOBS)
	@for f in build/fuzz/fuzz_*; do \
	  name=$$(basename $$f); mkdir -p fuzz/corpus-$$name; \
	  echo "== $$name ($(FUZZ_SECONDS) s)"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 fuzz/corpus-$$name fuzz/seeds/$$name || exit 1; \
	done

bench: install dev-build build/bench/CMakeCache.txt
	$(CMAKE) --build build/bench -j$(JOBS)
	@for b in build/bench/bench_*; do echo "== $$(basename $$b)"; $$b || exit 1; done
	@for b in bench/*.py; do [ -e "$$b" ] || continue; echo "== $$b"; PYTHONPATH=build/dev/testmod $(VPY) $$b || exit 1; done

clean:
	rm -rf build
