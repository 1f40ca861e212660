// Entry point of the wallet's command line.
#include "bin/vozador-ezoraz/dispatch.hpp"

int main(int argc, char** argv) { return cli::main(argc, argv); }
