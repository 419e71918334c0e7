#include "run.h"

int main(int argc, char** argv) {
  return parprep::Run(parprep::platform::StartupArguments{argc, argv},
                      parprep::platform::SystemFiles());
}
