#include <cstdio>
#include <cstdlib>

#include "app/alloc_tuning.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  lpa::tuneAllocator();
  int status = lpa::runAdapter(argc, argv);
  // Connection threads may still be running: end the process without
  // tearing down the objects they use.
  std::fflush(nullptr);
  std::_Exit(status);
}
