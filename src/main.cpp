/*
 * Runs the program on the system's files and returns EndRun's result for its status.
 */
#include "run.h"

int main(int argc, char** argv) {
  const int status = parprep::Run(parprep::platform::StartupArguments{argc, argv},
                                  parprep::platform::SystemFiles());
  return parprep::EndRun(status);
}
