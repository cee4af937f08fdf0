# What the demo and the package build: the program and what is installed with
# it, without the tests and the benchmark or the libraries they need, which a
# fresh machine does not have.
PROGRAM_ONLY_OPTIONS=(-DBUILD_TESTING=OFF -DBUILD_BENCH=OFF)
