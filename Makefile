# The front door. Every target installs and builds what it needs.
BUILD          ?= build
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD     ?= build-fuzz
JOBS           ?= $(shell nproc)
FUZZ_RUNS      ?= 500000

# Debian packages the build, the tests, the benchmarks and the fuzzers need.
DEB_PACKAGES := cmake make g++ pkg-config zlib1g-dev qt6-base-dev libgl-dev nginx varnish \
                libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev \
                qt6-svg-dev xvfb xauth xdg-utils desktop-file-utils \
                qt6-httpserver-dev qt6-websockets-dev libqt6sql6-sqlite libqt6sql6-psql \
                lighttpd chromium postgresql

# Only the package targets need these: building the .deb (dependencies from the
# binaries, icons, man pages) and checking it as a user meets it.
PACKAGE_DEB_PACKAGES := dpkg-dev file librsvg2-bin help2man lintian desktop-file-utils xdg-utils \
                        systemd appstream

.PHONY: all deps package-deps build test test-sanitize fuzz-smoke bench demo screenshots package package-test clean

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

deps:
	$(call install-missing,$(DEB_PACKAGES))

package-deps:
	$(call install-missing,$(PACKAGE_DEB_PACKAGES))

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTA_TESTS=ON -DORVANTA_BENCH=ON > /dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DORVANTA_SANITIZE=ON -DORVANTA_BENCH=OFF
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -LE load

fuzz-smoke: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DORVANTA_FUZZ=ON -DORVANTA_TESTS=OFF -DORVANTA_BENCH=OFF -DORVANTA_FUZZ_RUNS=$(FUZZ_RUNS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz-smoke

# Only the benchmarks need redis-server (the fan-out baseline), so only they install it.
bench: build
	@if ! command -v redis-server >/dev/null 2>&1; then \
	  if [ "$$(id -u)" -ne 0 ]; then \
	    echo "The fan-out benchmark needs redis-server: sudo apt-get install -y redis-server"; exit 1; \
	  fi; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends redis-server; \
	fi
	cmake --build $(BUILD) --target bench-run

# build/orvanta_<version>_<arch>.deb and a .tar.gz of the same tree.
package: package-deps build
	cd $(BUILD) && cpack --config CPackConfig.cmake

# Installs the package, checks it, and purges it again (root only).
package-test: package
	packaging/package-test.sh $(BUILD)

demo: build
	$(BUILD)/tools/demo/orvanta-demo

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)

# The viewer's windows as PNG files in $(BUILD)/screenshots, at 1x and 2x, under Xvfb.
screenshots: build
	mkdir -p $(BUILD)/screenshots
	xvfb-run -a -s "-screen 0 1280x800x24" $(BUILD)/tools/screenshots/orvanta-screenshots --out $(BUILD)/screenshots
	QT_SCALE_FACTOR=2 xvfb-run -a -s "-screen 0 2560x1600x24" \
	  $(BUILD)/tools/screenshots/orvanta-screenshots --out $(BUILD)/screenshots --suffix @2x
	cd $(BUILD) && ORVANTA_SCREENSHOT_DIR=$(CURDIR)/$(BUILD)/screenshots ./tests/directory/directory_page_tests
