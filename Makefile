# The two commands of the project:
#   make run    runs the production test (on the simulated bench when no card is installed)
#   make test   runs every test
# and, apart from them:
#   make quick  the unit tests and the scenarios on the host runner (labels
#               unit and scenario, not emulator), built and run alone
#   make fuzz   the long fuzzing run (FUZZ_WORKERS, FUZZ_SECONDS; fuzz/README.md)
#   make benchmark  the benchmark table (a build of its own without the
#               sanitizers, so that its wall times are those of plain code)
.PHONY: run test quick fuzz build clean benchmark

# make's own status is 2 for any failing recipe; scripts/run.sh ARGS exits
# with the program's (README.md, "The two commands").
run:
	@scripts/run.sh $(ARGS)

test:
	@scripts/test.sh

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
