# Convenience wrapper around CMake. `make demo` and `make check` are the two
# entry points; the rest serve development and CI.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=
# WERROR=ON turns compiler warnings into errors (CI does; a packager's
# build keeps them warnings).
WERROR ?= OFF

.PHONY: all build demo check slurm-check sge-check vm-check asan asan-check lint format-check man-check package fuzz bench clean

all: build

# The build's own output is kept in BUILD/build.log and shown when it fails.
build:
	@echo "building in $(BUILD)/ (log: $(BUILD)/build.log)"
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUNWARDEN_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) >$(BUILD)/build.log 2>&1 || { cat $(BUILD)/build.log; exit 1; }

# The demo builds only the three programs it runs.
demo:
	@scripts/setup.sh demo
	@echo "building runwarden, runwarden-launcher and runwarden-agent in $(BUILD)/ (log: $(BUILD)/build.log)"
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target runwarden runwarden-launcher runwarden-agent >$(BUILD)/build.log 2>&1 || { cat $(BUILD)/build.log; exit 1; }
	@scripts/demo.sh $(BUILD)

check:
	@scripts/setup.sh check
	@$(MAKE) build
	@cd $(BUILD) && ctest --output-on-failure --no-tests=error -j$(JOBS)

# runwarden-agent under a one-node Slurm of its own (root; installs slurm-wlm
# and munge where missing). SLURM_BENCH=1 adds the figures.
slurm-check: build
	@scripts/slurm_check.sh $(BUILD) $(if $(SLURM_BENCH),--bench)

# runwarden-agent under a one-node Grid Engine cell of its own (root;
# installs gridengine-master, -exec and -client where missing).
sge-check: build
	@scripts/sge_check.sh $(BUILD)

# The resource-limit tests where the kernel enforces the limits: directly on
# a host whose cgroup v2 mount has the controllers, else in a qemu guest.
vm-check: build
	@scripts/vm_check.sh $(BUILD)

asan:
	@echo "building in $(ASAN_BUILD)/ with sanitizers (log: $(ASAN_BUILD)/build.log)"
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DRUNWARDEN_SANITIZE=ON -DRUNWARDEN_WERROR=$(WERROR) >/dev/null
	@cmake --build $(ASAN_BUILD) -j$(JOBS) >$(ASAN_BUILD)/build.log 2>&1 || { cat $(ASAN_BUILD)/build.log; exit 1; }

asan-check: asan
	@cd $(ASAN_BUILD) && ctest --output-on-failure --no-tests=error -j$(JOBS)

lint:
	@scripts/lint.sh

# The sources against .clang-format (scripts/format_check.sh --fix rewrites them).
format-check:
	@scripts/format_check.sh

man-check:
	@scripts/check_man.sh

package: build
	@scripts/package_check.sh $(BUILD)

fuzz:
	@scripts/fuzz.sh $(or $(FUZZ_SECONDS),30)

bench: build
	@scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
