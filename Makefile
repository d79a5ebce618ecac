# Thin wrapper over CMake: `make demo` runs the tool on the sample, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ifeq ($(CI),true)
WERROR ?= ON
endif
WERROR ?= OFF
CMAKE_ARGS = -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR)

.PHONY: all build demo test clean

all: build

build:
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	rm -rf $(BUILD)/demo && mkdir -p $(BUILD)/demo
	cd $(BUILD)/demo && $(abspath $(BUILD))/zelvorin $(CURDIR)/examples/sample.bin
	@echo "The palette files are in $(BUILD)/demo/:" && ls $(BUILD)/demo

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
