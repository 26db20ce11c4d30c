# Entry points for people and CI: `make demo` and `make test` set up what they need themselves.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
PACKAGES := cmake g++ make libgtest-dev libssl-dev libseccomp-dev python3 python3-pytest python3-pyftpdlib python3-openssl \
  python3-yaml vsftpd curl clang-format jq $(PROFTPD_LIBS)
# proftpd-core conflicts with vsftpd as a Debian package (both provide ftp-server): the tests run
# it unpacked into $(PROFTPD_ROOT) instead, with the libraries it links installed.
PROFTPD_ROOT ?= $(CURDIR)/build-proftpd/root
PROFTPD_LIBS := libacl1 libcap2 libcrypt1 libhiredis0.14 libidn2-0 libmemcached11 libmemcachedutil2 \
  libncursesw6 libpam0g libpcre2-8-0 libpcre2-posix3 libssl3 libtinfo6 zlib1g
# The Debian package: what builds and checks it, and what its test runs (readelf is binutils').
DEB_BUILD ?= build-deb
DEB_PACKAGES := git debhelper dpkg-dev lintian cmake g++ libssl-dev libseccomp-dev
PACKAGE_TEST_PACKAGES := python3 python3-pytest python3-openssl vsftpd systemd binutils

.PHONY: all deps proftpd deb-deps package-test-deps build test package-test deb demo clean

all: build

# $(call install_missing,PACKAGES): installs those of PACKAGES that are missing.
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))

# proftpd-core's files under $(PROFTPD_ROOT), fetched with apt-get download and unpacked, never
# installed: the server tests find it there through VELKFTP_TEST_PROFTPD.
proftpd: deps
	@if [ ! -x $(PROFTPD_ROOT)/usr/sbin/proftpd ]; then \
	  rm -rf $(PROFTPD_ROOT) && mkdir -p $(PROFTPD_ROOT) && \
	  cd $(PROFTPD_ROOT)/.. && { apt-get download -qq proftpd-core || { $(SUDO) apt-get update -qq && apt-get download -qq proftpd-core; }; } && \
	  dpkg-deb -x proftpd-core_*.deb $(PROFTPD_ROOT) && rm -f proftpd-core_*.deb; \
	fi

deb-deps:
	$(call install_missing,$(DEB_PACKAGES))

package-test-deps:
	$(call install_missing,$(PACKAGE_TEST_PACKAGES))

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

# The whole suite runs twice: on the normal build, and on one with AddressSanitizer and
# UndefinedBehaviorSanitizer, where any report fails the run.
test: build proftpd
	cd $(BUILD) && VELKFTP_TEST_PROFTPD=$(PROFTPD_ROOT) ctest --output-on-failure -j$(JOBS)
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVELKFTP_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && VELKFTP_TEST_PROFTPD=$(PROFTPD_ROOT) ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j$(JOBS)
	$(MAKE) package-test

# velkftp_<version>_<arch>.deb in $(DEB_BUILD)/, built by dpkg-buildpackage in a copy of the tree's
# files (tracked, and new ones not ignored) under $(DEB_BUILD)/src, so that the build leaves
# nothing in the tree; lintian must find no error and no warning.
deb: deb-deps
	rm -rf $(DEB_BUILD)/src $(DEB_BUILD)/velkftp*
	mkdir -p $(DEB_BUILD)/src
	git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C $(DEB_BUILD)/src
	cd $(DEB_BUILD)/src && dpkg-buildpackage -b -us -uc
	lintian --fail-on error,warning $(DEB_BUILD)/velkftp_*.changes

# The package unpacked into a scratch root, run against vsftpd, its systemd examples verified.
package-test: deb package-test-deps
	VELKFTP_DEB="$$(echo $(DEB_BUILD)/velkftp_*.deb)" VELKFTP_TEST_ACCOUNT=vkt_package \
	  /usr/bin/python3 -m pytest -q -p no:cacheprovider -rs tests/packaging

# A throw-away pyftpdlib server on 127.0.0.1, one scripted round trip against it, and a verdict.
demo: build
	bash demo/run.sh $(BUILD)/velkftp

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(DEB_BUILD)
