#include "host/logging.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vesk-connectors serve|worker|admin ...\n");
    return 2;
  }
  (void)argv;
  return 0;
}
