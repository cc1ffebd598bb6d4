#include "work/ThreadedWork.h"
