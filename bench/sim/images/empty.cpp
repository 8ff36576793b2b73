// Does nothing and exits: the start-up and shut-down cost of an emulator.
#include "image.h"

unsigned Run() { return 0; }
