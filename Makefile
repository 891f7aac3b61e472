# The two commands of the project:
#   make run    runs the production test (on the simulated bench when no card is installed)
#   make test   builds everything and runs every test
# and the targets a GNU user expects beside them:
#   make        (make all, make build) builds what make test builds (the
#               sanitizer build in build/), without running a test
#   make check  is make test
#   make install [PREFIX=DIR] [DESTDIR=STAGE]  builds the library without the
#               sanitizers (in build/plain) and installs it as the CMake
#               package pci7e5c under PREFIX (default /usr/local)
#   make clean  removes build/
# and, apart from them:
#   make quick  the unit tests and the scenarios on the host runner (labels
#               unit and scenario, not emulator), built and run alone
#   make fuzz   the long fuzzing run (FUZZ_WORKERS, FUZZ_SECONDS; fuzz/README.md)
#   make benchmark  the benchmark table (a build of its own without the
#               sanitizers, so that its wall times are those of plain code)
.PHONY: all build run test check install quick fuzz clean benchmark
.DEFAULT_GOAL := all

PREFIX ?= /usr/local

all build:
	@scripts/test.sh build

# make's own status is 2 for any failing recipe; scripts/run.sh ARGS exits
# with the program's (README.md, "The two commands").
run:
	@scripts/run.sh $(ARGS)

test check:
	@scripts/test.sh

install:
	@scripts/install.sh "$(PREFIX)"

quick:
	@scripts/test.sh quick

fuzz:
	@scripts/fuzz.sh

benchmark:
	@scripts/deps.sh test
	@cmake -S . -B build/plain -DSANITIZE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/plain -j "$$(nproc)" --target bench7e5c test7e5c-sim >/dev/null
	@cmake --build build/plain -j "$$(nproc)" --target benchmark

clean:
	rm -rf build
