# The human interface: every target only calls scripts and CMake.
#   make run    install what is missing, build, start Velloran
#   make test   install what is missing, build, run every test (ASAN=1: sanitizer build;
#               CI=1: warnings are errors)
#   make bench  install what is missing, build, run the benchmarks
#   make package  install what is missing, build, write the Debian package
#               (build/velloran_<version>_<arch>.deb)
#   make fuzz   build the readers of outside files with libFuzzer and fuzz each
#               for FUZZ_SECONDS (default 120); not part of make test
PRESET := $(if $(filter 1,$(ASAN)),asan,$(if $(filter 1 true,$(CI)),ci,default))
BUILD_DIR := $(if $(filter 1,$(ASAN)),build-asan,build)
JOBS ?= $(shell nproc)

.PHONY: all deps build run test bench package fuzz clean

all: build

deps:
	@scripts/install-deps

build: deps
	@scripts/build-web
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@scripts/run-velloran $(BUILD_DIR)/velloran

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	@scripts/install-deps --bench
	@scripts/run-bench $(BUILD_DIR)

package: build
	@scripts/build-package $(BUILD_DIR)

fuzz:
	@scripts/run-fuzz

clean:
	rm -rf build build-asan build-fuzz
