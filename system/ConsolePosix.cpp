#include "system/Console.h"

namespace ns {

// A terminal takes the bytes it is given, and no console window belongs to the program.
void UseUtf8Console() {}

void ReleaseOwnConsole() {}

}  // namespace ns
