# Shortcuts for the scripts under scripts/.
.PHONY: run test deps clean
run:
	sh scripts/run.sh
test:
	sh scripts/test.sh
deps:
	sh scripts/install-deps.sh
clean:
	rm -rf build build-asan build-fuzz
