// Program entry. The command table arrives with the console front end; until
// then the program knows only its help.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* word = argc > 1 ? argv[1] : "help";
  std::printf("KyvClientConsole\n");
  std::printf("Usage: KyvClientConsole <command> [arguments] [config file]\n");
  if (std::strcmp(word, "help") != 0 && std::strcmp(word, "HELP") != 0) return 3;
  return 0;
}
