// Placeholder entry until the program lands.
#include <cstdio>

int main() {
    std::puts("pellix-client: not built yet");
    return 0;
}
