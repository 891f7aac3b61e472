# The two commands of the project:
#   make run    runs the production test (on the simulated bench when no card is installed)
#   make test   runs every test
.PHONY: run test build clean

run:
	@scripts/run.sh $(ARGS)

test:
	@scripts/test.sh

clean:
	rm -rf build
