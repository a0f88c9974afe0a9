# The commands of the Quick start, plus the pieces they are made of. Each installs the
# Debian packages its job needs first (scripts/install-deps.sh), except install.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Where make install puts everything; empty: the build's CMAKE_INSTALL_PREFIX (/usr/local
# unless configured otherwise). DESTDIR is honoured as well.
PREFIX ?=

# The programs alone, or with the tests and benchmarks.
PRODUCT = -DBUILD_TESTING=OFF -DTALVORA_BENCH=OFF
EVERYTHING = -DBUILD_TESTING=ON -DTALVORA_BENCH=ON

.PHONY: all deps build test demo install clean

all: build

# Every package any job needs, as CI installs them.
deps:
	./scripts/install-deps.sh all

build:
	./scripts/install-deps.sh build
	cmake -S . -B $(BUILD) $(PRODUCT) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Every test: unit tests, then the device tests against a private sound server.
test:
	./scripts/install-deps.sh test
	cmake -S . -B $(BUILD) $(EVERYTHING) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo:
	./scripts/install-deps.sh demo
	cmake -S . -B $(BUILD) $(PRODUCT) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	./scripts/demo.sh $(BUILD)

# Both programs on PATH, the manual pages, and the client library for applications (see
# the README), stripped. No apt-get and no root but what PREFIX asks for: it builds what
# is not built yet with the packages already installed (make build installs them), so
# an earlier make build, demo or test as the user leaves nothing for it to compile.
install:
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) $(PRODUCT) $(CMAKE_FLAGS) || \
	  { echo "make install: the build cannot be configured; make build installs what it needs" >&2; exit 1; }
	cmake --build $(BUILD) -j $(JOBS)
	cmake --install $(BUILD) --strip $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf $(BUILD)
