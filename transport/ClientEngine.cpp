#include "transport/ClientEngine.h"
