#include <cstdio>

int main() {
    std::printf("Quorbel Vesku: the client cannot sync yet; its runtime library is being built.\n");
    return 0;
}
