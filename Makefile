# `make run` and `make test` do all set-up on a fresh Debian 12 machine.
.PHONY: run server build test test-release test-unit test-asan test-asio test-tsan test-fuzz check-format check-builds test-metrics \
	windows test-windows fuzz bench format clean static package image check-unit test-package \
	arm64 static-arm64 package-arm64 test-arm64 check-reproducible \
	test-image test-deploy test-rolling rolling-naive check-manifests test-bare-debian \
	bench-rounds check-figures test-kube-play

JOBS ?= 2
# Each test stage writes what became of its tests here; `make test` ends with their sum.
RESULTS := $(CURDIR)/build/test-results
# The time the shipped forms record (package archives, the image): the last commit's, so that
# two builds of one commit give the same bytes.
SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null)
ifneq ($(SOURCE_DATE_EPOCH),)
export SOURCE_DATE_EPOCH
endif
# The repository the image is tagged in, and the architectures it is built for: IMAGE_ARCHES=amd64
# builds one without the arm64 cross compiler, emulator and foreign architecture.
IMAGE_REPO ?= localhost/hello-service
IMAGE_ARCHES ?= amd64 arm64
FUZZ_SECONDS ?= 60

# Only the server, with only what building it needs, so the first run waits for nothing else.
server:
	@bash scripts/setup.sh
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target server

run: server
	./build/release/cmd/server/server

# The server and every test.
build:
	@bash scripts/setup.sh --test
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

test-release: build
	@mkdir -p $(RESULTS)
	ctest --preset release -j $(JOBS) --output-junit $(RESULTS)/release.xml

# The fast loop: the unit tests only, no end-to-end test.
test-unit: build
	ctest --preset release -j $(JOBS) -LE e2e

test-asan:
	@bash scripts/setup.sh --test
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	@mkdir -p $(RESULTS)
	ctest --preset asan -j $(JOBS) --output-junit $(RESULTS)/asan.xml

# The server on its Asio loop, as Windows runs it, built for Linux: the server's own tests, the
# connection's, and the end-to-end tests against it.
test-asio:
	@bash scripts/setup.sh --test
	cmake --preset asio >/dev/null
	cmake --build --preset asio -j $(JOBS)
	@mkdir -p $(RESULTS)
	ctest --preset asio -j $(JOBS) --output-junit $(RESULTS)/asio.xml

# The server, its stop and its event loop under ThreadSanitizer: the threads meet there.
test-tsan:
	@bash scripts/setup.sh --test
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	@mkdir -p $(RESULTS)
	ctest --preset tsan -j $(JOBS) --output-junit $(RESULTS)/tsan.xml

# Every stage, then one line: how many tests passed, failed and were skipped in all.
test:
	@rm -rf $(RESULTS)
	@$(MAKE) --no-print-directory check-format test-release test-asan test-asio test-tsan test-fuzz
	@bash scripts/test-summary.sh $(RESULTS)

# Every source file as clang-format would write it.
check-format:
	@bash scripts/setup.sh --test
	bash scripts/check-format.sh

# Plain builds as a newcomer would make them, warnings as errors, each with its unit tests:
# g++ -O3 (Release), clang++ (Release) and g++ Debug.
check-builds:
	@bash scripts/setup.sh --test
	bash scripts/check-builds.sh

# The Windows console program, cross-built: build/windows/cmd/server/server.exe.
windows:
	@bash scripts/setup.sh --windows
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

# The Windows build's unit tests under Wine, and the end-to-end tests (built for Linux in the
# release tree) against server.exe under Wine.
test-windows: build windows
	bash scripts/windows-test.sh build/release

# The fuzz targets (clang, libFuzzer): each runs FUZZ_SECONDS (default 60).
fuzz:
	@bash scripts/setup.sh --test
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target head_reader_fuzz read_buffer_fuzz chunked_fuzz \
		conn_fuzz
	@mkdir -p $(RESULTS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_RESULTS=$(RESULTS)/fuzz.txt bash scripts/fuzz.sh build/fuzz

# A short run of every fuzz target, part of `make test`.
test-fuzz:
	$(MAKE) fuzz FUZZ_SECONDS=15

# The shipped forms. The programs fully static, for the container image: build/static.
static:
	@bash scripts/setup.sh
	cmake --preset static >/dev/null
	cmake --build --preset static -j $(JOBS)

# The Debian package, build/package/packages/hello-service_<version>_<arch>.deb, built with
# Debian's hardening flags.
package:
	@bash scripts/setup.sh --deploy
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all && \
	  CXXFLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  LDFLAGS="$$(dpkg-buildflags --get LDFLAGS)" cmake --preset package --fresh >/dev/null
	cmake --build --preset package -j $(JOBS)
	cd build/package && cpack >/dev/null
	@ls build/package/packages/*.deb

# The stripped Release program, its unit, manual page and documents under /usr/local (as root);
# then `systemctl daemon-reload`, set ADDR and enable the unit (see the README).
.PHONY: install
install:
	@bash scripts/setup.sh
	cmake --preset install >/dev/null
	cmake --build --preset install -j $(JOBS)
	cmake --install build/install

# The programs for arm64 (aarch64), cross-built with Debian's cross compiler: dynamic in
# build/arm64 (what the arm64 package holds), fully static in build/arm64-static.
arm64: static-arm64
	cmake --preset arm64 >/dev/null
	cmake --build --preset arm64 -j $(JOBS)

static-arm64:
	@bash scripts/setup.sh --arm64
	cmake --preset arm64-static >/dev/null
	cmake --build --preset arm64-static -j $(JOBS)

# The Debian package for arm64, build/arm64/packages/hello-service_<version>_arm64.deb, with
# Debian's hardening flags for arm64 and the dependencies of arm64's libraries.
package-arm64:
	@bash scripts/setup.sh --arm64
	@bash scripts/setup.sh --deploy
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=arm64 && \
	  CXXFLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  LDFLAGS="$$(dpkg-buildflags --get LDFLAGS)" cmake --preset arm64 --fresh >/dev/null
	cmake --build --preset arm64 -j $(JOBS)
	cd build/arm64 && cpack >/dev/null
	@ls build/arm64/packages/*.deb

# The arm64 programs and package under the user-mode emulator: the end-to-end tests (built for
# this machine) against the static server, the package's contents, lintian, its program run.
test-arm64: build package-arm64 static-arm64
	bash scripts/arm64-test.sh build/release

# The container image for amd64 and arm64, built with Podman: the manifest list
# localhost/hello-service:<version> and :latest (see scripts/build-image.sh).
image: static $(if $(filter arm64,$(IMAGE_ARCHES)),static-arm64)
	@bash scripts/setup.sh --deploy
	IMAGE_ARCHES="$(IMAGE_ARCHES)" bash scripts/build-image.sh $(IMAGE_REPO)

# Two builds of the last commit, in two folders and at two times: packages, programs and images
# must be identical (several minutes: everything shipped is built twice).
check-reproducible:
	@bash scripts/setup.sh --deploy
	bash scripts/check-reproducible.sh

# The read-me's first command on a bare Debian 12 (a minimal root with only git added), run until
# the server it starts answers GET /health (a few minutes: packages and the build inside).
test-bare-debian:
	@bash scripts/setup.sh --deploy
	bash scripts/bare-debian-test.sh

# The systemd unit: systemd-analyze verify and security, and the program run as the unit says.
check-unit: server
	@bash scripts/setup.sh --unit
	bash scripts/check-unit.sh build/release/cmd/server/server build/release/deploy/hello-service.service

test-package: package
	bash scripts/test-package.sh build/package/packages/hello-service_*.deb

test-image: image
	bash scripts/test-image.sh

# Every shipped form checked: a few minutes, most of it the fresh Debian root.
test-deploy: check-unit test-package test-image test-kube-play

# The Kubernetes Deployment played by Podman with the image (see scripts/kube-play-test.sh).
test-kube-play: image
	bash scripts/kube-play-test.sh

# A rolling restart of three instances behind HAProxy (deploy/haproxy) under load, three runs in
# a row: every request must get its 200, every instance exit 0 well inside its drain.
test-rolling: server
	@bash scripts/setup.sh --rolling
	python3 tests/rolling/rolling_test.py build/release/cmd/server/server --runs 3

# The same with a naive balancer configuration: reports what it costs, fails on nothing.
rolling-naive: server
	@bash scripts/setup.sh --rolling
	python3 tests/rolling/rolling_test.py build/release/cmd/server/server \
		--config tests/rolling/naive.cfg --expect-errors

# The Kubernetes manifests (deploy/kubernetes) against the program and the image.
check-manifests:
	@bash scripts/setup.sh --rolling
	/usr/bin/python3 tests/deploy/manifests_test.py

# The metrics endpoint against promtool and a real Prometheus scraping it on loopback, and the
# alert rules' unit tests (deploy/prometheus).
test-metrics: server
	@bash scripts/setup.sh --metrics
	python3 tests/metrics/prometheus_test.py build/release/cmd/server/server

bench: build
	@bash scripts/setup.sh --bench
	python3 bench/run.py
	SWEEP="$${SWEEP:-50 500 2000 10000}" DURATION="$${SWEEP_DURATION:-5}" python3 bench/run.py

# The interleaved rounds (bench/rounds.py) whose figures the read-me and the Deployment give, and
# the check that they give them (after a new run: cp build/bench/rounds.{csv,txt} docs/).
bench-rounds: build
	@bash scripts/setup.sh --bench
	python3 bench/rounds.py

check-figures:
	@bash scripts/setup.sh --rolling
	python3 bench/check_figures.py

format:
	bash scripts/check-format.sh --fix

clean:
	rm -rf build
