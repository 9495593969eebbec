#include <cstdio>

int main() {
  std::puts("The Ombriel companion");
  return 0;
}
