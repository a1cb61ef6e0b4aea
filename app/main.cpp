/*
 * Prepares the process first, then returns what process_entry gives for the arguments and run_app.
 */
#include <iostream>
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "app/shell.hpp"

int main(int argc, char** argv) {
  quorvel::app::prepare_process();
  const std::vector<std::string> args(argv, argv + argc);
  return quorvel::app::process_entry(
      args, [] { return quorvel::app::run_app(); }, std::cerr);
}
