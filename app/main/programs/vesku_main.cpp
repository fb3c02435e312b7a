// The client's entry point. What runs at exit (the teardown list, an armed relaunch) runs from exit().
#include "app/main/startup.h"

int main() { return VeskuMain(); }
