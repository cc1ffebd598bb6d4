#include "transport/PacketTypes.h"
