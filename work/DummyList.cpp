#include "work/DummyList.h"
