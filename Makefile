# The front door. Every target installs and builds what it needs.
BUILD          ?= build
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD     ?= build-fuzz
WINDOWS_BUILD  ?= build-windows
JOBS           ?= $(shell nproc)
FUZZ_RUNS      ?= 500000

# Debian packages, one list per need; each target installs only the lists it uses.
# BUILD: the programs, the simulated game and the demo (the demo runs on these alone).
BUILD_PACKAGES   := cmake make g++ pkg-config zlib1g-dev libboost1.81-dev libssl-dev \
                    qt6-base-dev libgl-dev qt6-svg-dev libqt6sql6-sqlite
# TEST: GoogleTest and the real servers, browser and desktop tools the tests start
# (also the screenshots: Xvfb, and Chromium for the directory's page); ip, tc and
# iptables for the shaped and cut links of the slow-link tests; Prometheus (and its
# promtool) to check and scrape the servers' metrics.
TEST_PACKAGES    := libgtest-dev libgmock-dev qt6-websockets-dev libqt6sql6-psql \
                    postgresql nginx varnish lighttpd chromium xvfb xauth xdg-utils desktop-file-utils \
                    iproute2 iptables prometheus
# BENCH: Google Benchmark, the fan-out baseline (redis-server), the cache in front of
# the edge relays (nginx, varnish), the directory as CGI (lighttpd).
BENCH_PACKAGES   := libbenchmark-dev redis-server nginx varnish lighttpd iperf3
# FUZZ: libFuzzer comes with clang.
FUZZ_PACKAGES    := clang libclang-rt-dev
# PACKAGE: building the .deb (dependencies from the binaries, icons, man pages) and
# checking it as a user meets it.
PACKAGE_PACKAGES := dpkg-dev file librsvg2-bin help2man lintian desktop-file-utils xdg-utils \
                    systemd appstream

# A fresh build folder gets neither tests nor benchmarks (so building needs neither
# GoogleTest nor Google Benchmark); a target that needs them switches them on, and an
# existing folder keeps what earlier targets switched on.
CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DORVANTA_TESTS=OFF -DORVANTA_BENCH=OFF)

# Only test-windows and package-windows need these: the MinGW-w64 compiler, zlib
# for it, GoogleTest's source, Wine to run the result, zip for the package.
# (Boost's headers come with BUILD: Asio and Beast are header-only.)
WINDOWS_DEB_PACKAGES := cmake make g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine64 zip

.PHONY: all deps build-deps test-deps bench-deps fuzz-deps package-deps windows-deps build test test-sanitize \
        test-windows package-windows windows-configure fuzz-smoke bench demo screenshots package package-test clean

all: build

# $(call install-missing,PACKAGES): installs those not installed yet; a
# non-root user is told the command instead.
define install-missing
	@missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -z "$$missing" ]; then exit 0; fi; \
	if [ "$$(id -u)" -ne 0 ]; then \
	  echo "Missing Debian packages:$$missing"; \
	  echo "Install them with: sudo apt-get update && sudo apt-get install -y$$missing"; \
	  exit 1; \
	fi; \
	echo "Installing:$$missing"; \
	apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing
endef

# Everything any target needs.
deps:
	$(call install-missing,$(BUILD_PACKAGES) $(TEST_PACKAGES) $(BENCH_PACKAGES) $(FUZZ_PACKAGES) $(PACKAGE_PACKAGES))

build-deps:
	$(call install-missing,$(BUILD_PACKAGES))

test-deps:
	$(call install-missing,$(TEST_PACKAGES))

bench-deps:
	$(call install-missing,$(BENCH_PACKAGES))

fuzz-deps:
	$(call install-missing,$(FUZZ_PACKAGES))

package-deps:
	$(call install-missing,$(PACKAGE_PACKAGES))

windows-deps:
	$(call install-missing,$(WINDOWS_DEB_PACKAGES))

# The programs and tools (and the tests and benchmarks, when an earlier target switched them on).
build: build-deps
	$(CONFIGURE) > /dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: build-deps test-deps
	$(CONFIGURE) -DORVANTA_TESTS=ON > /dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE slowlinks
	@# Shaped links mostly wait on the clock: they run side by side, once.
	cd $(BUILD) && ctest --output-on-failure -j 12 -L slowlinks

test-sanitize: build-deps test-deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DORVANTA_SANITIZE=ON -DORVANTA_TESTS=ON -DORVANTA_BENCH=OFF
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -LE "load|slowlinks"

# The Qt-free cores, the network layer and the relay built for 64-bit Windows with
# MinGW-w64 and their suites run under Wine, in a Wine prefix of its own inside the
# build folder (made once, without a display or any question asked); then the
# Windows relay (OrvantaS.exe, once the build has it) between the Linux programs:
# ctest's label windows-relay in the Linux build. Each step says how long it took.
WINE        = $(firstword $(wildcard /usr/lib/wine/wine64 /usr/bin/wine64 /usr/bin/wine))
WINESERVER  = $(firstword $(wildcard /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver /usr/bin/wineserver))
WINE_PREFIX = $(CURDIR)/$(WINDOWS_BUILD)/wineprefix
WINE_ENV    = WINEPREFIX=$(WINE_PREFIX) WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Written by the cross build's configuration when it has the relay program.
WINDOWS_RELAY_EXE_FILE = $(WINDOWS_BUILD)/relay-exe.txt

# $(call timed,NAME,COMMANDS): runs the commands in one shell and says how long they took.
define timed
	@start=$$(date +%s); ( $(2) ); status=$$?; \
	echo "test-windows: $(1): $$(( $$(date +%s) - start )) s"; exit $$status
endef

windows-configure: windows-deps
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
	  -DCMAKE_CROSSCOMPILING_EMULATOR=$(WINE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTA_CORES_ONLY=ON > /dev/null

test-windows: build-deps test-deps windows-configure
	$(call timed,Linux programs and the windows-relay suite,$(CONFIGURE) -DORVANTA_TESTS=ON > /dev/null && \
	  cmake --build $(BUILD) -j $(JOBS) --target e2e_other_relay_tests)
	$(call timed,cross build,cmake --build $(WINDOWS_BUILD) -j $(JOBS))
	$(call timed,Wine prefix,if [ ! -f $(WINE_PREFIX)/.made ]; then \
	  echo "Making the Wine prefix $(WINE_PREFIX)"; \
	  rm -rf $(WINE_PREFIX); mkdir -p $(WINE_PREFIX); \
	  env -u DISPLAY -u WAYLAND_DISPLAY $(WINE_ENV) $(WINE) wineboot -i < /dev/null > /dev/null 2>&1 || \
	    { echo "wineboot failed"; rm -rf $(WINE_PREFIX); exit 1; }; \
	  $(WINE_ENV) $(WINESERVER) -w && touch $(WINE_PREFIX)/.made; \
	fi)
	$(call timed,suites under Wine,cd $(WINDOWS_BUILD) && env -u DISPLAY -u WAYLAND_DISPLAY $(WINE_ENV) \
	  ctest --output-on-failure -j $(JOBS) < /dev/null; status=$$?; \
	  $(WINE_ENV) $(WINESERVER) -w; exit $$status)
	$(call timed,windows-relay,if [ ! -f $(WINDOWS_RELAY_EXE_FILE) ]; then \
	  echo "The cross build made no Windows relay program ($(WINDOWS_RELAY_EXE_FILE) missing)"; exit 1; fi; \
	  cd $(BUILD) && env -u DISPLAY -u WAYLAND_DISPLAY $(WINE_ENV) \
	  ORVANTA_RELAY_EXE="$$(cat $(CURDIR)/$(WINDOWS_RELAY_EXE_FILE))" ORVANTA_RELAY_LAUNCHER=$(WINE) \
	  ctest --output-on-failure -j $(JOBS) -L windows-relay < /dev/null; status=$$?; \
	  $(WINE_ENV) $(WINESERVER) -k; exit $$status)

# $(WINDOWS_BUILD)/OrvantaS-<version>-win64.zip: the relay program, its ini (CRLF
# line ends) and a README.txt.
package-windows: windows-configure
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target package-windows

fuzz-smoke: build-deps fuzz-deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DORVANTA_FUZZ=ON -DORVANTA_TESTS=OFF -DORVANTA_BENCH=OFF -DORVANTA_FUZZ_RUNS=$(FUZZ_RUNS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz-smoke

bench: build-deps bench-deps
	$(CONFIGURE) -DORVANTA_BENCH=ON > /dev/null
	cmake --build $(BUILD) -j $(JOBS) --target bench-run

# build/orvanta-relay_<version>_<arch>.deb, build/orvanta_<version>_<arch>.deb and a .tar.gz of both trees.
package: build-deps package-deps
	$(CONFIGURE) > /dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && cpack --config CPackConfig.cmake

# Installs the packages, checks them, and purges them again (root only).
package-test: package
	packaging/package-test.sh $(BUILD)

# Only what the demo runs is built.
demo: build-deps
	$(CONFIGURE) > /dev/null
	cmake --build $(BUILD) -j $(JOBS) --target orvanta-demo
	$(BUILD)/tools/demo/orvanta-demo

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) $(WINDOWS_BUILD)

# The viewer's windows and the relay's console as PNG files in $(BUILD)/screenshots, at
# 1x and 2x, under Xvfb; the directory's and the relay's status pages from Chromium.
screenshots: build-deps test-deps
	$(CONFIGURE) -DORVANTA_TESTS=ON > /dev/null
	cmake --build $(BUILD) -j $(JOBS) --target orvanta-screenshots directory_page_tests server_page_tests
	mkdir -p $(BUILD)/screenshots
	xvfb-run -a -s "-screen 0 1280x800x24" $(BUILD)/tools/screenshots/orvanta-screenshots --out $(BUILD)/screenshots
	QT_SCALE_FACTOR=2 xvfb-run -a -s "-screen 0 2560x1600x24" \
	  $(BUILD)/tools/screenshots/orvanta-screenshots --out $(BUILD)/screenshots --suffix @2x
	cd $(BUILD) && ORVANTA_SCREENSHOT_DIR=$(CURDIR)/$(BUILD)/screenshots ./tests/directory/directory_page_tests
	cd $(BUILD) && ORVANTA_SCREENSHOT_DIR=$(CURDIR)/$(BUILD)/screenshots ./tests/server/server_page_tests
