#include "transport/ByteReaderClient.h"
