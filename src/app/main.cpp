#include <cstdio>

#include "app/alloc_tuning.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  lpa::tuneAllocator();
  // runAdapter returns once everything it built has ended.
  const int status = lpa::runAdapter(argc, argv);
  std::fflush(nullptr);
  return status;
}
