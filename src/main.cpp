#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "native-kernel") {
    std::fputs("native kernel: usage: tolvar native-kernel -f CONNECTION_FILE\n", stderr);
    return 1;
  }
  return 0;
}
