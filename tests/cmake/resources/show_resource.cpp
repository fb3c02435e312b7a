// Prints the bytes of resource ("TEXT", 1), or "missing".
#include <cstdio>

#include "platform/resource.h"

int main() {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), u"TEXT");
    if (found == nullptr) {
        std::puts("missing");
        return 1;
    }
    std::fwrite(LockResource(LoadResource(nullptr, found)), 1, SizeofResource(nullptr, found), stdout);
    return 0;
}
