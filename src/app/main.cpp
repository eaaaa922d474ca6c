// Placeholder entry until the server program lands.
#include <cstdio>

int main() {
    std::puts("pellix: not built yet");
    return 0;
}
