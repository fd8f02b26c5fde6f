#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  std::fprintf(stderr, "core version 26.0.1.0\nUsage: %s <pipe>\n", argv[0]);
  return 0;
}
