// Entry point of the wallet's command line.
#include <CLI/CLI.hpp>

#include <iostream>

int main(int argc, char** argv) {
  CLI::App app{"vozador-ezoraz: a command-line wallet for the Tovalin network", "vozador-ezoraz"};
  app.set_version_flag("--version", std::string("vozador-ezoraz ") + VE_VERSION);
  CLI11_PARSE(app, argc, argv);
  std::cout << app.help();
  return 0;
}
