#include "work/SingleThread.h"
