#include "transport/ClientSocketEngine.h"
