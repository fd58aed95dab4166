#include "servers/register.h"

void servers_register() {}
