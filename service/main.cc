#include <cstdio>

int main() {
  std::puts("The Ombriel local review service");
  return 0;
}
