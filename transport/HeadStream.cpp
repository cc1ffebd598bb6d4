#include "transport/HeadStream.h"
