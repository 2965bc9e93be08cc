#include <cstdio>
#include <cstdlib>

#include "server/startup.h"

int main(int argc, char** argv) {
  int status = lpa::runAdapter(argc, argv);
  // Connection threads may still be running: end the process without
  // tearing down the objects they use.
  std::fflush(nullptr);
  std::_Exit(status);
}
