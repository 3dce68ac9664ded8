/*
 * Hands control to app::run and exits with status 0 whenever it returns.
 */
#include "app/run.hpp"

int main() {
  app::run();
  return 0;
}
