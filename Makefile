# The two commands of the README:
#   make run   builds, installs into .run/prefix and starts the scan service on the virtual scanner
#   make test  builds and runs every test
# and `make package` builds the Debian package.
# Both install the Debian packages they need first (scripts/install-deps).

BUILD ?= build
PREFIX ?= $(CURDIR)/.run/prefix
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build test run install package clean format

all: build

deps:
	scripts/install-deps --browser

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

# The Debian package, in $(BUILD)/package/: install it with apt-get install ./quillet_*.deb.
package: build
	cd $(BUILD) && cpack -G DEB -B package

run: install
	@if [ -x scripts/run-demo ]; then \
	  scripts/run-demo $(PREFIX); \
	else \
	  echo "Installed into $(PREFIX):"; find $(PREFIX) -maxdepth 3 | sort; \
	fi

clean:
	rm -rf $(BUILD)

# Formats the C++ sources (*.cc, *.h) and nothing else: clang-format takes any other file, a
# CMakeLists.txt or a .cmake included, for C++ and mangles it, and clang-format 14 reads no
# .clang-format-ignore, so the files are picked here by name.
format:
	git ls-files -z -- '*.cc' '*.h' | xargs -0 -r clang-format -i
