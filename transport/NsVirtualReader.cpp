#include "transport/NsVirtualReader.h"
