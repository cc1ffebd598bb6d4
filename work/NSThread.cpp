#include "work/NSThread.h"
