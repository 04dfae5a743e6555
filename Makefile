# Orvane: `make run` starts Orvane for you; `make check` runs every test.
# Both install what they need first (scripts/bootstrap, as root).
.PHONY: all bootstrap build run check check-normal check-asan check-tsan check-fuzz fuzz fuzz-build bench bench-burst footprint soak clean install deb deb-check

JOBS ?= $(shell nproc)
BUILD := build
CMAKE_COMMON := -G Ninja -Wno-dev

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/Orvane

build-asan/build.ninja:
	cmake -S . -B build-asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=address -DORVANE_BENCH=OFF

build-tsan/build.ninja:
	cmake -S . -B build-tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=thread -DORVANE_BENCH=OFF

build-fuzz/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_FUZZ=ON -DORVANE_BENCH=OFF

check-normal: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

check-asan: bootstrap build-asan/build.ninja
	cmake --build build-asan -j $(JOBS) --target orvane_tests Orvane
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure

check-tsan: bootstrap build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS) --target orvane_tests
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest -j $(JOBS) -L tsan --output-on-failure

# Each fuzz target runs briefly in `make check`. `make fuzz` runs each for
# FUZZ_SECONDS (default 600), FUZZ_JOBS targets at a time, and merges what
# adds coverage into tests/fuzz/corpus.
FUZZ_JOBS ?= $(JOBS)
check-fuzz: FUZZ_SECONDS ?= 10
check-fuzz: fuzz-build
	scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS) --jobs $(FUZZ_JOBS)

fuzz-build: bootstrap build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS) --target orvane_fuzzers

fuzz: FUZZ_SECONDS ?= 600
fuzz: fuzz-build
	scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS) --jobs $(FUZZ_JOBS) --merge

check: check-normal check-asan check-tsan check-fuzz

bench: build
	scripts/run-benchmarks $(BUILD)

# Idle memory side by side (bench/footprint/footprint; root): Orvane with one
# folder rule and with one rule of each kind, incrond and an inotifywait
# pipeline over one 100 x 100-file tree, FOOTPRINT_IDLE seconds idle each.
FOOTPRINT_IDLE ?= 60
footprint: build
	bench/footprint/footprint --build $(BUILD) --idle $(FOOTPRINT_IDLE)

# The million-file burst under one watched folder (bench/folders/burst.cpp):
# BURST_FILES files in BURST_FOLDERS folders (a smaller run: BURST_FILES=100000
# BURST_FOLDERS=1000).
BURST_FILES ?= 1000000
BURST_FOLDERS ?= 10000
bench-burst: build
	cmake --build $(BUILD) --target folders_burst
	$(BUILD)/bench/folders/folders_burst $(BURST_FILES) $(BURST_FOLDERS)

# The long run of every kind at once (bench/soak/soak; root): SOAK_MINUTES
# of steady events, then the firings counted and the growth reported
# (SOAK_ARGS: more options, e.g. --kinds folder,usb --rate 2).
SOAK_MINUTES ?= 30
soak: build
	bench/soak/soak --build $(BUILD) --minutes $(SOAK_MINUTES) $(SOAK_ARGS)

# `make install` (DESTDIR=... and PREFIX=... honoured; the default prefix is
# /usr/local). The prefix is the build's: paths inside the installed files
# name it.
install: bootstrap $(BUILD)/build.ninja
	$(if $(PREFIX),cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null)
	cmake --build $(BUILD) -j $(JOBS)
	cmake --install $(BUILD)

# The Debian package, built in a tree of its own for /usr: build-deb/orvane_*.deb.
build-deb/build.ninja:
	cmake -S . -B build-deb $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF

deb: bootstrap build-deb/build.ninja
	cmake --build build-deb -j $(JOBS)
	cd build-deb && cpack -G DEB

# Builds the package, checks it with lintian, installs it, runs it, purges it.
deb-check: deb
	scripts/check-package build-deb

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz build-deb

# The manual's pictures of the settings sheet, at 100% and 200% scale, made
# in a neutral temporary tree (scripts/make-screenshots).
.PHONY: screenshots
screenshots: build
	scripts/make-screenshots $(BUILD)
