// Placeholder entry until the program lands.
#include <cstdio>

int main() {
    std::puts("pellix-ecrsim: not built yet");
    return 0;
}
