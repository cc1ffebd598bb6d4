#include "platform/TcpClientSocket.h"
