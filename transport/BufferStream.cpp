#include "transport/BufferStream.h"
