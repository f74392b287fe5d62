# Front door: `make run` starts the program against the built-in emulator,
# `make test` builds and runs every test. Both install what they need first
# (scripts/install-deps run, scripts/install-deps test).
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
# Seconds each fuzz target runs in `make fuzz`, and libFuzzer's random seed
# (0: a new one each run; CI fixes one, so that its run explores the same
# inputs each time and a failure there can be repeated).
FUZZ_SECONDS ?= 60
FUZZ_SEED ?= 0
FUZZ_TARGETS := $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all build programs run install package test test-sanitize bench fuzz format clean

# Where `make install` puts the programs and manual pages (DESTDIR is honoured).
PREFIX ?= /usr/local

# `make` builds the programs and their manual pages, and `make install`
# installs them: neither installs packages (a missing one is named, with the
# command that installs it) and neither needs GoogleTest. The targets that
# run something install what that needs: scripts/install-deps TARGET.
all: programs

# Configures $(BUILD) the first time, without the tests; the targets that
# build tests or benchmarks switch them on in the same tree. Later changes to
# CMakeLists.txt are picked up by the build itself.
$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DBUILD_TESTING=OFF

# The two programs and their compressed manual pages and change log, without
# the tests (what `make install` and `make package` install).
programs:
	@scripts/install-deps --check build
	@$(MAKE) --no-print-directory $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target kvtool36 kv36sim compressed_docs

build: programs

# Builds only what it runs.
run:
	@scripts/install-deps run
	@$(MAKE) --no-print-directory $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target kvtool36
	$(BUILD)/kvtool36 --simulate

# The programs and, where its packages are installed, the Python package
# (into the interpreter's path under PREFIX: lib/python3.X/dist-packages
# under /usr/local, lib/python3/dist-packages under /usr).
install: programs
	cmake --build $(BUILD) -j $(JOBS) --target installables
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian packages, in $(BUILD): kvtool36 (the programs and their manual
# pages) and python3-kvtool36 (the Python package). The tree is configured
# again, so that it finds the Python package's packages installed since.
package:
	@scripts/install-deps package
	@$(MAKE) --no-print-directory programs
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS) --target installables
	cd $(BUILD) && cpack -G DEB

# The benchmark programs are built with the tests (not run), so that a
# change that breaks one is seen here rather than at the next make bench.
test:
	@scripts/install-deps test
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DBUILD_TESTING=ON -DKV_BENCHMARKS=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 300

# The Python package's test is left out: its extension, built with the
# sanitizers, does not load into an interpreter that was built without them.
test-sanitize:
	@scripts/install-deps test
	cmake -S . -B $(SANITIZE_BUILD) $(CMAKE_FLAGS) -DBUILD_TESTING=ON -DKV_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 600 -LE 'e2e|python'

bench:
	@scripts/install-deps bench
	@$(MAKE) --no-print-directory $(BUILD)/CMakeCache.txt
	cmake -S . -B $(BUILD) -DKV_BENCHMARKS=ON
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for program in $(BUILD)/bench/*_bench; do echo "== $$program"; $$program || exit 1; done
	@echo "== benchmarks/scpi_rate_bench.py"; /usr/bin/python3 benchmarks/scpi_rate_bench.py $(BUILD)

# Each fuzz target for FUZZ_SECONDS on its working corpus in $(FUZZ_BUILD)/corpus
# (the seeds of fuzz/corpus plus what earlier runs found); a crash, a hang
# (-timeout) or a sanitizer report stops it and leaves the input beside it.
fuzz:
	@scripts/install-deps fuzz
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_FLAGS) -DCMAKE_CXX_COMPILER=clang++ -DKV_FUZZ=ON \
		-DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@for name in $(FUZZ_TARGETS); do \
		corpus=$(FUZZ_BUILD)/corpus/$$name; mkdir -p $$corpus; cp fuzz/corpus/$$name/* $$corpus/; \
		echo "== $$name, $(FUZZ_SECONDS) s"; \
		$(FUZZ_BUILD)/fuzz/$${name}_fuzz -max_total_time=$(FUZZ_SECONDS) -seed=$(FUZZ_SEED) -timeout=10 \
			-rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/$$name- \
			$$corpus || exit 1; \
	done

format:
	@scripts/install-deps format
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
