# Two commands do all set-up on a fresh machine:
#   make demo   install what is missing, build, run the main job
#   make test   install what is missing, build, run every test
.PHONY: demo test bench clean

demo:
	./scripts/demo.sh

test:
	./scripts/run-tests.sh

bench:
	./scripts/bench.sh

clean:
	rm -rf build
