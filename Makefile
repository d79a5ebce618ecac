# Thin wrapper over CMake: `make demo` installs what the programs need, builds them and runs the
# whole loop on the shipped samples; `make test` installs what the suite needs and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ifeq ($(CI),true)
WERROR ?= ON
endif
WERROR ?= OFF
CMAKE_ARGS = -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR)

PROGRAMS = zelvorin palsheet palconv palfind palpatch palfit
NEED = scripts/need.sh

.PHONY: all configure configure-programs programs build demo test install sanitize fuzz lint package-check consumer-check windows-check clean

all: build

configure:
	$(NEED) programs suite
	cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DBUILD_TESTING=ON

# The programs alone, without the suite and so without GoogleTest.
configure-programs:
	$(NEED) programs
	cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DBUILD_TESTING=OFF

programs: configure-programs
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: programs
	examples/demo.sh $(BUILD) $(BUILD)/demo

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# What the build holds, under PREFIX: `sudo make install`, or
# `make install PREFIX=$$HOME/.local`. The programs are built first where no
# build is configured; a configured one is only brought up to date.
PREFIX ?= /usr/local
install:
	@test -f $(BUILD)/CMakeCache.txt || $(MAKE) programs
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)
	cmake --install $(BUILD) --prefix $(PREFIX)

# The whole suite under AddressSanitizer, UndefinedBehaviorSanitizer and leak checking.
sanitize:
	cmake -S . -B $(BUILD)-sanitize $(CMAKE_ARGS) -DZELVORIN_SANITIZE=ON
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:exitcode=86 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=86 \
	  ctest --test-dir $(BUILD)-sanitize --output-on-failure -j $(JOBS)

# Each libFuzzer harness for FUZZ_SECONDS, from its seed corpus in fuzz/corpus.
# Paths are absolute: the driver harness moves into a scratch folder.
FUZZ_SECONDS ?= 30
FUZZ_DIR = $(abspath $(BUILD))-fuzz
fuzz:
	cmake -S . -B $(FUZZ_DIR) $(CMAKE_ARGS) -DCMAKE_CXX_COMPILER=clang++ -DZELVORIN_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	@for h in decoder driver helpers mdread palconv states palfind png palfit; do \
	  mkdir -p $(FUZZ_DIR)/corpus-$$h && \
	  echo "== $${h}_fuzz, $(FUZZ_SECONDS) s" && \
	  $(FUZZ_DIR)/fuzz/$${h}_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4200 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_DIR)/$$h- $(FUZZ_DIR)/corpus-$$h $(CURDIR)/fuzz/corpus/$$h 2>$(FUZZ_DIR)/$$h.log \
	  || { tail -n 60 $(FUZZ_DIR)/$$h.log; exit 1; }; \
	  grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)' $(FUZZ_DIR)/$$h.log; \
	done

# clang-tidy (checks in .clang-tidy) and cppcheck over src/. clang-tidy reads
# the units of the Linux build; the Windows Imaging Component's unit builds
# only for Windows, where the -Werror cross-build checks it.
lint:
	cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
	clang-tidy --quiet -p $(BUILD) $(filter-out src/png_file_wic.cpp,$(wildcard src/*.cpp))
	cppcheck --enable=warning,style,performance,portability --std=c++17 --error-exitcode=1 --inline-suppr --quiet -I src src/

# The .deb and .tar.gz, unpacked and run in a scratch folder.
package-check:
	tests/package/check.sh

# Install into a scratch prefix and build a consumer with find_package and pkg-config,
# against the static library and the shared one.
consumer-check:
	tests/consumer/check.sh
	tests/consumer/check.sh -DBUILD_SHARED_LIBS=ON

# Cross-built with mingw-w64, run under wine, compared with the Linux build;
# the Windows zip and a consumer of it.
windows-check: build
	WERROR=$(WERROR) JOBS=$(JOBS) tests/windows/check.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(FUZZ_DIR) $(BUILD)-win $(BUILD)-win-shared
