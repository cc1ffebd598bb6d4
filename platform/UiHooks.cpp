#include "platform/UiHooks.h"
