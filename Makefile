# make        release program and benchmarks into build/
# make run    install packages, build, start velmora
# make test   install packages, build with sanitizers into build/asan, run every test
# make install   release build, then install the program, the format helper, its systemd units and
#                polkit policy, menu entry, icon and AppStream data (PREFIX=/usr/local, DESTDIR for
#                staging); records the program's SHA-256
# make uninstall removes what the last `make install` installed
# make package   release build for /usr and the Debian package build/package/package/velmora_*.deb
# make package-check  validates the desktop files, a staged install and the package (CI)
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
BUILD := build
TEST_BUILD := build/asan
CMAKE_GEN := -G Ninja

.PHONY: all deps build run install uninstall package package-check test test-build fuzz format format-check clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/velmora

# The helper is built with the installed paths written in, so the prefix is set before building.
install: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) -j $(JOBS) --target velmora velmora-format-helper
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)
	@[ -n "$(DESTDIR)" ] || echo "install: run 'systemctl daemon-reload'; Velmora enables the helper's socket when asked"

uninstall:
	DESTDIR=$(DESTDIR) cmake -DMANIFEST=$(BUILD)/install_manifest.txt -DDATADIR=$(PREFIX)/share \
	  -P cmake/VelmoraUninstall.cmake
	@[ -n "$(DESTDIR)" ] || echo "uninstall: run 'systemctl daemon-reload'"

# The package has its own build: the helper is built with the installed paths under /usr.
PACKAGE_BUILD := build/package
package: deps
	cmake -S . -B $(PACKAGE_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF \
	  -DVELMORA_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack

package-check: package
	bash scripts/package-check $(PACKAGE_BUILD)

$(TEST_BUILD)/build.ninja:
	cmake -S . -B $(TEST_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=ON \
	  -DVELMORA_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"

test-build: deps $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS)

# Twice as many tests as cores: most of a test's time is spent waiting on ffmpeg, the disk or a
# timer, and on two cores this halves the run (every test passes so).
test: test-build
	cd $(TEST_BUILD) && ctest --output-on-failure -j $$(( $(JOBS) * 2 )) --timeout 900

FUZZ_BUILD := build/fuzz
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELMORA_BUILD_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF -DVELMORA_BUILD_APP=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

clean:
	rm -rf $(BUILD)
