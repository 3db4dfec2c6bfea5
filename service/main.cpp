// NorvaneTunnel: the privileged half of Norvane. For now it answers one request
// read from standard input-less console use; the service entry grows around it.
#include <cstdio>

int main() {
  std::puts("NorvaneTunnel");
  return 0;
}
