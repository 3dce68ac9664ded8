#include "run.hpp"

int main() {
  run();
  return 0;
}
