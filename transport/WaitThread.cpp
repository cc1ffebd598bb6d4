#include "transport/WaitThread.h"
